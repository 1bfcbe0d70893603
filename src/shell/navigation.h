#pragma once
// What a web view is about to load, as plain values, and the window's answer. The shell asks the
// window's policy at every navigation (frames included), new-window request and download.
#include <functional>
#include <optional>
#include <string>

namespace shell {

struct Navigation {
  // Load: the view or one of its frames goes to `uri` (a frame cannot be told from the main
  // frame). NewWindow: a target=_blank link or window.open. Download: WebKit started a download
  // by itself.
  enum class Kind { Load, NewWindow, Download } kind = Kind::Load;
  std::string uri;  // as WebKit reports it
};

struct NavigationVerdict {
  bool load = false;  // let WebKit go on; a new window is never opened, whatever the answer
  std::optional<std::string> open;  // hand this address to the system's default handler
};

using NavigationPolicy = std::function<NavigationVerdict(const Navigation&)>;

}  // namespace shell
