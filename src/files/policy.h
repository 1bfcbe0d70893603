#pragma once
// The main web view's navigation and new-window policy, as a decision the shell applies.
#include "shell/context.h"
#include "shell/navigation.h"

namespace tolven_studio_lib::files {

// - every navigation, frames included, loads only what files::local allows; the rest is
//   dropped without a word;
// - a new window is never opened: target=_blank links and window.open send outside links
//   (never a mail link that attaches a file) to the system's default handler and open nothing;
// - downloads WebKit starts by itself (an attachment, a download link the page script did not
//   hand to save_file) are dropped: files reach the disk only through save_file.
shell::NavigationVerdict decide(const shell::Context& ctx, const shell::Navigation& navigation);

}  // namespace tolven_studio_lib::files
