#pragma once
// The program runs for weeks: memory that malloc keeps after a burst of use
// (a panel shown, a fader dragged, a volume key held) goes back to the system
// instead of piling up in the process's heaps.

namespace quilvo {

// Before any thread starts: the threads share two malloc arenas, and large
// blocks (images, window buffers) always come from their own mappings, which
// are returned when freed.
void limit_heap_growth();

// Main thread, with the event loop about to run: the pixmap cache is held
// to 1 MB, and once a minute the free pages all heaps hold are returned to
// the system.
void start_heap_trim();

}  // namespace quilvo
