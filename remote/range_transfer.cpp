/*
 * Runs one ranged GET on a libcurl easy handle. prepare resets all per-attempt state and points
 * every callback back at this object. read_header_line records the status, the reason and the
 * Content-Range, and append_body_bytes passes body chunks to take_body, which cuts the range out
 * of them into received_. outcome then classifies the finished transfer. take_body reads the
 * header state on the first body chunk, so the headers must already be parsed by then, as libcurl
 * delivers them first.
 */
#include "remote/range_transfer.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace velmorin {
namespace {

// Only trailing CR, LF and spaces are removed. Leading text is kept.
std::string trimmed(const char* bytes, std::size_t size) {
  std::string text(bytes, size);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::size_t append_body_bytes(char* bytes, std::size_t size, std::size_t count, void* target) {
  // size * count is the chunk's byte count. Returning any other count makes libcurl abort the
  // transfer, which is how take_body stops it.
  return static_cast<RangeTransfer*>(target)->take_body(bytes, size * count);
}

// Keeps the status line's code and reason and the Content-Range value; a new
// status line (after an interim 1xx answer) starts over.
std::size_t read_header_line(char* bytes, std::size_t size, std::size_t count, void* target) {
  auto& t = *static_cast<RangeTransfer*>(target);
  const std::string line = trimmed(bytes, size * count);
  // A status line starts the header block over, so the headers of a 100 Continue do not leak into
  // the final answer.
  if (line.rfind("HTTP/", 0) == 0) {
    t.status_ = 0;
    t.reason_phrase_.clear();
    t.content_range_.clear();
    int consumed = 0;
    // %*s skips the protocol version, and %n records the offset after the code and the spaces
    // after it. "HTTP/1.1 206 Partial Content" gives status 206 and reason "Partial Content". A
    // line with no readable code leaves the status at 0.
    if (std::sscanf(line.c_str(), "HTTP/%*s %ld %n", &t.status_, &consumed) >= 1 && consumed > 0) {
      t.reason_phrase_ = line.substr(static_cast<std::size_t>(consumed));
    }
  } else if (line.size() > 14 && strncasecmp(line.c_str(), "content-range:", 14) == 0) {
    // The line is already trimmed at its end, so a non-space follows the colon and
    // find_first_not_of cannot return npos.
    t.content_range_ = line.substr(line.find_first_not_of(' ', 14));
  }
  // Every header line is accepted, so header parsing never aborts the transfer.
  return size * count;
}

RangeTransfer::RangeTransfer(std::int64_t start, std::int64_t end) : start_(start), end_(end) {}

RangeTransfer::~RangeTransfer() { release(); }

void RangeTransfer::release() {
  // The pointers are nulled after freeing, so a second call from the destructor or the next
  // prepare frees nothing twice.
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
  easy_ = nullptr;
  headers_ = nullptr;
}

CURL* RangeTransfer::prepare(const RangeRequest& request, const TransferLimits& limits) {
  release();
  status_ = 0;
  reason_phrase_.clear();
  content_range_.clear();
  body_started_ = false;
  range_mismatch_ = false;
  body_position_ = 0;
  skip_ = 0;
  error_[0] = '\0';
  received_.clear();
  // The capacity equals the range length, so a complete range needs no reallocation.
  received_.reserve(static_cast<std::size_t>(end_ - start_));

  easy_ = curl_easy_init();
  // If this throws, a list built earlier is still owned by headers_ and is freed by release.
  if (!easy_) throw std::bad_alloc();
  for (const std::string& header : request.headers) {
    // curl_slist_append returns null on failure and leaves the old list intact, so headers_ is
    // replaced only on success.
    curl_slist* grown = curl_slist_append(headers_, header.c_str());
    if (!grown) throw std::bad_alloc();
    headers_ = grown;
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append_body_bytes);
  // The callbacks and CURLOPT_PRIVATE hold this object's address, so it must stay in place while
  // the handle lives, which is why copying is deleted.
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, read_header_line);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  // The buffer is a member, so it lives as long as the handle that writes into it.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  // Workers run transfers concurrently: no signals for time-outs.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_limit);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
  return easy_;
}

bool RangeTransfer::complete() const {
  return static_cast<std::int64_t>(received_.size()) == end_ - start_;
}

// A 206 must cover the range (its first byte at or before start); a 200 is
// the whole object, sliced at start. Bytes outside the range are dropped,
// and once the range is complete the rest of the body is not awaited.
std::size_t RangeTransfer::take_body(const char* bytes, std::size_t size) {
  // The slicing rule is chosen once, on the first body chunk, from the status and Content-Range
  // that were already parsed.
  if (!body_started_) {
    body_started_ = true;
    if (status_ == 206) {
      std::int64_t first = 0, last = 0;
      // Example: "bytes 0-999/5000" for start 100 and end 200 passes, because 0 <= 100 and 999 >=
      // 199, and gives skip 100. Returning 0 aborts the transfer.
      if (std::sscanf(content_range_.c_str(), "bytes %" SCNd64 "-%" SCNd64, &first, &last) != 2 ||
          first > start_ || last < end_ - 1) {
        range_mismatch_ = true;
        return 0;
      }
      skip_ = start_ - first;
    } else if (status_ == 200) {
      skip_ = start_;
    }
  }
  // Any other status has its body consumed and discarded, and outcome reports the status.
  if (!wanted_status()) return size;  // an error document, dropped
  // Once the range is complete, returning 0 ends the download. outcome checks completeness before
  // the libcurl result, so that abort still counts as success.
  if (complete()) return 0;
  const std::int64_t chunk_begin = body_position_;
  const std::int64_t chunk_end = body_position_ + static_cast<std::int64_t>(size);
  body_position_ = chunk_end;
  // Example: skip 100, length 100, and an 80-byte chunk at body position 50 span 50..130. That
  // gives from = 100 and to = 130, so bytes 50..80 of the chunk are copied.
  const std::int64_t from = std::max(chunk_begin, skip_);
  const std::int64_t to = std::min(chunk_end, skip_ + (end_ - start_));
  if (from < to) {
    received_.insert(received_.end(), bytes + (from - chunk_begin), bytes + (to - chunk_begin));
  }
  return size;
}

// The checks run in order. A range mismatch is final. A complete wanted answer succeeds even if
// the transfer was aborted. 5xx is retryable, and other statuses are final. Otherwise a libcurl
// error or a short body is retryable.
TransferOutcome RangeTransfer::outcome(CURLcode result) const {
  std::string http = "HTTP " + std::to_string(status_);
  if (!reason_phrase_.empty()) http += " " + reason_phrase_;
  if (range_mismatch_) {
    return {false, false, http + ", Content-Range \"" + content_range_ +
                              "\" does not cover the range"};
  }
  if (wanted_status() && complete()) return {true, false, ""};
  if (status_ >= 500) return {false, true, http};
  if (status_ != 0 && !wanted_status()) return {false, false, http};
  if (result != CURLE_OK) {
    // The handle's own error text is preferred because it is more specific than the generic
    // message for the code.
    return {false, true, error_[0] ? std::string(error_) : curl_easy_strerror(result)};
  }
  return {false, true,
          http + ", body ended after " + std::to_string(received_.size()) + " of " +
              std::to_string(end_ - start_) + " bytes"};
}

}  // namespace velmorin
