// The user's Trash as the desktop keeps it: every trashed item lies in one folder of the Trash
// with a record beside it that says where the item came from and when, so that file managers
// list it and can put it back. Where the Trash lies is user_folders().trash.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/pinned_fs.h"

namespace tidora {

// One name in the Trash: the item's place and its record's.
struct TrashSlot {
  std::string item;
  std::string record;
};

// The folder that holds the trashed items themselves (what the Trash holds is measured there).
std::string trash_items_dir(const std::string& trash);

// Claims the first free name for `path` in `trash` ("Foo.app", "Foo 2.app", ...): no item and no
// record of that name exists. The record (naming `path` and `now`) is created first and
// exclusively, so two moves never share a name; the Trash's folders are made, private to the
// user, when missing. Nothing is moved yet.
IoResult<TrashSlot> claim_trash_slot(const std::string& trash, const std::string& path, std::time_t now);
// Gives a claimed name back when its item did not arrive: the record goes again.
void release_trash_slot(const TrashSlot& slot);

// Moves exactly the pinned object into `trash` under a claimed name, relative to its open
// folder, never replacing anything; a failed move leaves no record behind. The
// Trash's folders are reached without following a link below `home` (or below the Trash itself
// when it lies elsewhere). Gives the item's new path; errors as PinnedFs gives them.
IoResult<std::string> move_pinned_into_trash(const PinnedFs& files, const PinnedPath& item, const std::string& trash,
                                             const std::string& home, std::time_t now);

}  // namespace tidora
