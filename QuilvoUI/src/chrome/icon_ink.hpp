#pragma once
// The colours the status icon is drawn in. Most desktops draw their tray
// dark whatever their colour scheme, so the scheme alone cannot say what the
// icon sits on. In order of trust: the icon colour the tray publishes, else
// the lighter or darker ink, whichever stands out more from the tray's
// background where the icon sits, else the desktop's label colour with a
// thin halo in the other ink, which reads on light and dark alike.
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <optional>
#include <vector>

namespace quilvo_ui {

// What is known of the surface under the status icon.
struct TraySurface {
  std::optional<QColor> foreground;  // the tray's published icon colour
  std::optional<QColor> background;  // seen around the icon
};

struct IconInk {
  QColor glyph;
  std::optional<QColor> halo;  // only where the background is unknown
};

// The label colours of the light and the dark appearance.
QColor lightInk();
QColor darkInk();

// WCAG 2 relative luminance (sRGB, alpha ignored) and contrast ratio (1…21).
double relativeLuminance(const QColor& c);
double contrastRatio(const QColor& a, const QColor& b);

IconInk chooseInk(const TraySurface& surface, bool desktopDark);

// `glyph` over its own shape widened by one point in `halo`.
QPixmap withHalo(const QPixmap& glyph, const QColor& halo);

// The colour around an icon on screen: `shot` is the screen where the icon
// is, `drawn` the icon as painted there (same pixel size; its alpha is what
// counts). The median of the shot's pixels two pixels or more away from the
// icon's, so neither the glyph nor its edges count; none when too few are
// left to judge by.
std::optional<QColor> backgroundAround(const QImage& shot, const QImage& drawn);

// The foreground of the tray manager's _NET_SYSTEM_TRAY_COLORS; none without
// an X11 display, a tray manager or published colours.
std::optional<QColor> publishedTrayForeground();

// The X11 tray manager as it is now: the window owning the tray selection (0
// for none) and the icon colour it publishes.
struct TrayManager {
  uint32_t owner = 0;
  std::optional<QColor> foreground;
  bool operator==(const TrayManager&) const = default;
};

// Reads the tray manager on the application's X11 connection, its atoms
// interned once. Where there is no X11 display it reads nothing: the tray
// cannot be watched there.
class TrayManagerProbe {
 public:
  TrayManagerProbe();
  std::optional<TrayManager> read() const;

 private:
  void* connection_ = nullptr;  // xcb_connection_t, kept out of this header
  uint32_t selection_ = 0;
  uint32_t colors_ = 0;
};

// Where the X server has window `window`'s top left on the screen, in device
// pixels; none without X11 or when the window is gone. The window manager
// may have moved the window without the toolkit hearing of it yet.
std::optional<QPoint> windowOriginOnScreen(uintptr_t window);

// What the screen shows of window `window`, which another client (a tray)
// may have taken into its own windows: its rectangle cut by each ancestor's
// up to the root, in device pixels on the screen; empty when nothing of it
// shows, it is not viewable (a tray icon's window on the root, not taken
// in, is never mapped) or it is gone. None without X11, or when an
// ancestor went away during the walk (ask again later). With `embedded`, a
// window still on the root, not taken in, shows nothing of a tray either.
std::optional<QRect> windowShown(uintptr_t window, bool embedded = false);

// Of the windows that show an icon, each as what the screen shows of it
// (none where that cannot be told: it counts as nothing), the one that
// shows most, the first of equals; -1 for no windows.
int mostShown(const std::vector<std::optional<QRect>>& shown);

// Whether the windows that show an icon give it room to be seen: true when
// one shows a few pixels each way, false when what is told shows less,
// none when nothing can be told.
std::optional<bool> roomAmong(const std::vector<std::optional<QRect>>& shown);

// Where the tray's own background can be read around the icon: `shown`,
// what the screen shows of the icon's window, when that gives the icon
// room and none of `own` (what the screen shows of the program's other
// windows) covers any of it; none otherwise, as the screen there shows no
// tray or not only the tray.
std::optional<QRect> trayArea(const QRect& shown, const std::vector<QRect>& own);

}  // namespace quilvo_ui
