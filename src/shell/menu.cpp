/*
 * Builds the default menu as plain data, in the order the header names: the product's submenu with
 * About and Quit around a separator, then Edit, then Window, with every entry enabled.
 */
#include "shell/menu.h"

namespace shell {

Menu default_menu(const std::string& product_name) {
  using K = MenuEntry::Kind;
  Menu m;
  // Entries are written as kind, id, label, enabled, children; separators take empty ids and
  // labels, and only submenus have children.
  m.entries.push_back({K::Submenu, "app", product_name, true,
                       {{K::Predefined, "about", "About " + product_name, true, {}},
                        {K::Separator, "", "", true, {}},
                        {K::Predefined, "quit", "Quit " + product_name, true, {}}}});
  m.entries.push_back({K::Submenu, "edit", "Edit", true,
                       {{K::Predefined, "undo", "Undo", true, {}},
                        {K::Predefined, "redo", "Redo", true, {}},
                        {K::Separator, "", "", true, {}},
                        {K::Predefined, "cut", "Cut", true, {}},
                        {K::Predefined, "copy", "Copy", true, {}},
                        {K::Predefined, "paste", "Paste", true, {}},
                        {K::Predefined, "select-all", "Select All", true, {}}}});
  m.entries.push_back({K::Submenu, "window", "Window", true,
                       {{K::Predefined, "minimize", "Minimize", true, {}},
                        {K::Predefined, "maximize", "Zoom", true, {}},
                        {K::Separator, "", "", true, {}},
                        {K::Predefined, "close", "Close Window", true, {}}}});
  return m;
}

}  // namespace shell
