// The system folder picker, shown on the main thread for folder-access grants.
#pragma once

#include <optional>
#include <string>

namespace tidora {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows a modal chooser of one folder (hidden folders visible, files not selectable) with
  // `prompt` as its message, opened at `start_folder` when given, else at its own default
  // place. Gives the chosen folder's path (empty when the chooser gave no path), or none when
  // the user cancelled. Main thread only.
  virtual std::optional<std::string> choose_folder(const std::string& prompt,
                                                   const std::optional<std::string>& start_folder) = 0;
};

// The picker with `start_folder` passed on only when it names an existing directory.
std::optional<std::string> run_open_panel(FolderPicker& picker, const std::string& prompt,
                                          const std::string& start_folder);

}  // namespace tidora
