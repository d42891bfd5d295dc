// Parallel ranged reads of an object's blocks.
#pragma once

#include <vector>

#include "remote/range_groups.h"
#include "remote/range_transfer.h"
#include "remote/s3_location.h"

namespace velmorin {

struct FetchLimits {
  TransferLimits transfer;
  int attempts = 3;        // per range, for the retryable failures
  long backoff_ms = 200;   // before the second attempt, doubled before each later one
};

// libcurl's process-wide set-up, once. fetch_tile_ranges runs it too; a run
// calls it before its workers start, since they create handles concurrently.
void init_transfers();

// Fetches every request's bytes, merging blocks less than 128 KiB apart into
// one range, over at most 8 connections. Returns when all of them arrived;
// requests of 0 bytes get no bytes and need no transfer. A range that still
// fails after its attempts (or fails in a way a retry cannot mend: a 4xx, a
// 206 that does not cover the range) raises std::runtime_error
// "Read failed: <path> (bytes a-b): HTTP <status> <reason>" or libcurl's
// message in place of the HTTP part; nothing is then handed back. Messages
// never carry credentials.
void fetch_tile_ranges(const S3Location& location, std::vector<TileRangeRequest>& requests,
                       const FetchLimits& limits = {});

}  // namespace velmorin
