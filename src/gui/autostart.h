// Start with the desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/kestrin.desktop, else ~/.config/autostart/).
#pragma once

#include <string>

namespace kestrin::gui {

// The entry's path for the given environment values (either may be empty).
std::string AutostartPath(const std::string& xdg_config_home, const std::string& home);
// The path for this process's environment.
std::string AutostartPath();

// The desktop entry that starts the executable; with a data folder, the entry
// passes it as --data-dir so a start at log-in opens the same folder.
std::string AutostartEntry(const std::string& executable, const std::string& name,
                           const std::string& data_dir = {});

// Writes (enabled) or removes (disabled) the entry at path. False with *error
// when the file cannot be written or removed; removing a missing entry is fine.
bool SetAutostart(const std::string& path, bool enabled, const std::string& executable,
                  const std::string& name, const std::string& data_dir, std::string* error);

}  // namespace kestrin::gui
