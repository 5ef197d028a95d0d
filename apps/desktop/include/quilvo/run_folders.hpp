#pragma once
// Folders made for this run alone (a fresh settings or runtime folder, the
// world's scratch folder): each is noted as it is made, so that every exit removes
// it, however early in the start it comes and on whichever thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quilvo {

// platform::make_temp_dir, the folder noted for removal at exit. `fill`,
// when given, puts what the folder holds in it within the same step: an
// exit waits for it, so nothing written there afterwards (a folder made
// with its parents, say) brings the folder back once the exit removed it.
std::optional<std::filesystem::path> make_run_folder(
    const std::filesystem::path& base, const std::string& prefix, std::string& error,
    const std::function<void(const std::filesystem::path& made)>& fill = {});

// Tests only: called with each folder as it is made, before it is noted
// (the making holds what the exit's removal waits for), to hold a start
// there or run an exit in between. None by default.
using RunFolderSeam = void (*)(const std::filesystem::path& made);
void set_run_folder_seam(RunFolderSeam seam);

// Removes every folder noted so far. With `for_good`, the process ends on
// this thread while another may still be starting: a folder asked for from
// then on is never made, the asking thread waits for the end instead.
void remove_run_folders(bool for_good = false);

}  // namespace quilvo
