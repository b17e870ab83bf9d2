#pragma once
// The notification-area icons of this process on the session desktop's own system tray, for
// the graphical application. No wxWidgets header here: the toolkit stays behind the source.
namespace Orvena::CORE::DesktopTrayIcons {

// From now on every icon this process keeps in the session's notification area also shows on
// the desktop's tray, with its tip and its menu. Call on the toolkit's thread once it runs.
void Start();
// Takes the icons off the desktop's tray; later changes stay in the notification area only.
// Call on the toolkit's thread before the toolkit ends.
void Stop();

}  // namespace Orvena::CORE::DesktopTrayIcons
