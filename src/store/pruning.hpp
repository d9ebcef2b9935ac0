// Removal of what has outlived the retention period.
#pragma once

#include <cstdint>

#include "store/connection.hpp"

namespace tarv {

// In one transaction: deletes receipts older than the cut-off whose events are
// gone, and drops `report` and `patch` from jobs that finished before it.
void prune_expired_records(Connection& connection, std::int64_t retention_days);

}  // namespace tarv
