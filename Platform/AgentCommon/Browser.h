#pragma once
// Opening an address in the user's default browser.
#include <filesystem>
#include <string>

namespace Orvena::Common {

// Starts the browser opener with `url` (UTF-8) as its one argument, never through a shell,
// and does not wait for it. Only http and https addresses are opened: the address may come
// from outside, and an opener would also start local files or programs for other schemes.
// False when the address was refused or the opener could not be started.
bool OpenBrowserOnUrl(const std::string& url);

// The opener: the program named on the first line of the machine's "machine/browser" setting
// under the platform root when there is one, else xdg-open.
std::string BrowserOpener();

// Whether `url` is an http or https address with a host and nothing a command line could
// misread (no spaces or control characters).
bool IsBrowsableUrl(const std::string& url);

}  // namespace Orvena::Common
