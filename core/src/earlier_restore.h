// A restore that finds its destination's name taken by an earlier restore of the same item:
// that restore put its file in place but could not write the item's record, and kept its
// journal for the next start (quenvor/quarantine_recovery.h). The later restore settles that
// journal now, exactly as the next start would, so that a retry records what is already done
// instead of being refused for the file it put there itself.
//
// Thread safety: none inside; run it under the vault mutex, as restore_backup runs.
// Errors: none of its own; what the settling found is in the outcome.
#pragma once

#include <filesystem>
#include <optional>

#include "quenvor/quarantine_recovery.h"
#include "quenvor/uuid.h"
#include "quenvor/vault.h"

namespace quenvor {

class VaultFileOps;

// Settles every journal in the vault of a restore of `item` to `destination` (written as
// journals write it: the destination folder's path as the kernel holds it, joined with the
// name). Returns the settlement that recorded the restore (Completed) or could not
// (Unrecorded), else the last one settled; nothing when no journal names that restore.
// Journals that cannot be read are left for the start.
std::optional<SettledRestore> settle_earlier_restore(const QuarantineVault& vault, const Uuid& item,
                                                     const std::filesystem::path& destination,
                                                     VaultFileOps& ops);

}  // namespace quenvor
