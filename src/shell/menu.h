#pragma once
// The application menu as plain data; the GTK layer turns it into a menu bar.
#include <string>
#include <vector>

namespace shell {

struct MenuEntry {
  enum class Kind { Item, Submenu, Separator, Predefined } kind = Kind::Item;
  std::string id;     // Item: the id reported to the menu handler; Predefined: "about", "quit", ...
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> children;  // Submenu only
};

struct Menu {
  std::vector<MenuEntry> entries;  // top-level entries
};

// The platform's default menu: first entry the application submenu (About first, Quit last),
// then Edit and Window.
Menu default_menu(const std::string& product_name);

}  // namespace shell
