#pragma once

namespace quilvo {

// Main thread, with the application made: the pixmap cache is held to 1 MB.
void limit_pixmap_cache();

}  // namespace quilvo
