#include "quilvo/pixmap_cache.hpp"

#include <QPixmapCache>

namespace quilvo {

void limit_pixmap_cache() {
  // An icon files every pixmap it is given in the pixmap cache, under that
  // pixmap's own key, and each stays there until the cache is full: 10 MB by
  // default, reached only after hours. The status item reuses its pixmaps;
  // this bounds every other icon as well.
  QPixmapCache::setCacheLimit(1024);
}

}  // namespace quilvo
