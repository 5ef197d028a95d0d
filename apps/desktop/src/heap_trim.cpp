#include "quilvo/heap_trim.hpp"

#include <malloc.h>

#include <QCoreApplication>
#include <QPixmapCache>
#include <QTimer>

namespace quilvo {

void limit_heap_growth() {
  // Each thread that allocates may get an arena of its own, and an arena
  // keeps what it once held; two keep the main thread apart from the rest.
  (void)::mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: by default it rises to the largest block freed so
  // far, and window buffers then land in the heap and fragment it.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void start_heap_trim() {
  // An icon files every pixmap it is given in the pixmap cache, under that
  // pixmap's own key, and each stays there until the cache is full: 10 MB by
  // default, reached only after hours. The status item reuses its pixmaps;
  // this bounds every other icon as well.
  QPixmapCache::setCacheLimit(1024);
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setTimerType(Qt::VeryCoarseTimer);
  timer->setInterval(60 * 1000);
  // malloc only gives back the top of the main heap by itself; freed pages
  // in the middle of a heap and in the other arenas stay resident until
  // trimmed. Trimming walks the free lists; once a minute that is cheap.
  QObject::connect(timer, &QTimer::timeout, [] { (void)::malloc_trim(0); });
  timer->start();
}

}  // namespace quilvo
