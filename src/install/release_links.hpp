// Symbolic links of an installation (`current` and the command link): their
// atomic replacement, the switch to a staged release and the undoing of each
// switch.
#pragma once

#include <filesystem>
#include <optional>

namespace tarv {

// One switch of a link, kept by whoever made it so that it can be undone.
struct LinkChange {
  std::filesystem::path link;
  std::filesystem::path new_target;
  std::optional<std::filesystem::path> previous_target;  // none: the link did not exist
};

// nullopt when nothing is at the path, else the link's target as stored.
// Refuses anything but a link: "Refusing to replace non-symlink {}".
std::optional<std::filesystem::path> read_replaceable_link(const std::filesystem::path& path);

// Points the link at target (stored unchanged) with one rename of a link made
// in a hidden ".tarv-link-XXXXXX" directory beside it, then syncs the
// directory. The parent must be a plain directory ("Symlink has no parent").
void replace_link_atomically(const std::filesystem::path& link, const std::filesystem::path& target);

// Switches "current" in the home to the staged executable's directory. The
// caller holds the installation lock. On a failure after the rename the
// switch is undone ("Activation failed and rollback also failed" when that
// fails too).
LinkChange activate_release(const std::filesystem::path& home, const std::filesystem::path& staged_executable);

// Puts `current` back, refusing when it no longer points at the change's new
// target: "Tarv installation changed again; refusing rollback".
void rollback_activation(const LinkChange& change);

// Puts the command link back unless the user has since removed or re-pointed
// it (then nothing is touched and nothing fails).
void rollback_command_link(const LinkChange& change);

}  // namespace tarv
