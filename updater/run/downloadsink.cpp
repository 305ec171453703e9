#include "run/downloadsink.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pelmora {
namespace {

// How long the sink waits for the writer's room before the window gets a turn.
constexpr std::chrono::milliseconds kRoomWait{10};

}  // namespace

bool DownloadSink::prepare() {
  resume_.reset();
  startOver_ = false;
  if (written_ == 0) return true;
  if (resumable_) {
    resume_ = HttpResume{.from = written_, .validator = validator_};
    return true;
  }
  return restart();
}

bool DownloadSink::begin(std::int64_t announced) {
  const HttpReplyInfo& reply = client_.lastReply();
  if (resume_) {
    if (reply.status == 206) {
      const auto& range = reply.range;
      // The body is read by its own length: one that isn't the range's would end short of
      // the file or run past it.
      if (!range || range->first != written_ || !range->complete ||
          *range->complete != static_cast<std::uint64_t>(announced_) ||
          range->last + 1 != *range->complete ||
          (announced >= 0 &&
           static_cast<std::uint64_t>(announced) != range->last - range->first + 1)) {
        startOver_ = true;
        resumable_ = false;
        return false;
      }
      return fits(*range->complete - written_);
    }
    // Any other success is the whole representation, perhaps a changed one.
    if (!restart()) return false;
  }
  noteRepresentation(reply, announced);
  announced_ = announced;
  return announced <= 0 || fits(static_cast<std::uint64_t>(announced));
}

bool DownloadSink::write(std::span<const char> bytes) {
  // The hash or the disk falling behind holds the window for no more than a slice at a time:
  // one slice for both, or the waits for each would add up between two turns.
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + kRoomWait;
    const auto left = [&until] {
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now()));
    };
    if (check_.hasRoom(bytes.size(), left()) && file_.hasRoom(bytes.size(), left()))
      break;
    if (keepLive_ && !keepLive_())
      return fail({.kind = Failure::Kind::Http, .http = HttpError::Cancelled});
  }
  const std::span<const std::uint8_t> unsignedBytes(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The check first: bytes that leave the file unable to pass (not a PE, an oversized
  // signature, anything past the end of the certificate table) never reach the disk.
  if (!check_.update(unsignedBytes))
    return fail({.kind = Failure::Kind::Signature, .signature = check_.detail()});
  if (!sized_) {
    if (const auto size = check_.expectedSize()) {
      sized_ = true;
      // An image that doesn't end with the announced body can't pass: not worth a byte more.
      if (announced_ > 0 && *size != static_cast<std::uint64_t>(announced_))
        return fail({.kind = Failure::Kind::Size, .announced = announced_, .size = *size});
      if (!fits(*size - written_)) return false;
    }
  }
  if (!file_.write(bytes)) return fail({.kind = Failure::Kind::Disk, .os = file_.lastError()});
  written_ += bytes.size();
  return true;
}

std::string DownloadSink::refusal() const {
  if (failure_) return describe(*failure_);
  if (startOver_) return "not the rest asked for";
  return {};
}

// A weak entity tag must not go into If-Range (RFC 9110 section 13.1.5); Last-Modified is
// the fallback. A body of unknown length can't be checked against a range's full length.
void DownloadSink::noteRepresentation(const HttpReplyInfo& reply, std::int64_t announced) {
  const bool weak = reply.etag.starts_with("W/");
  validator_ = !reply.etag.empty() && !weak ? reply.etag : reply.lastModified;
  resumable_ = reply.acceptsRanges && !validator_.empty() && announced > 0;
}

bool DownloadSink::restart() {
  resume_.reset();
  written_ = 0;
  sized_ = false;
  check_.restart();
  const bool emptied = file_.restart();
  if (digest_) digest_->restart();
  if (emptied) return true;
  return fail({.kind = Failure::Kind::Disk, .os = file_.lastError()});
}

// True unless the folder is known to have less than `bytes` free; a refusal is noted.
bool DownloadSink::fits(std::uint64_t bytes) {
  const auto space = freeSpace_();
  if (!space || *space >= bytes) return true;
  return fail({.kind = Failure::Kind::NoSpace, .freeSpace = *space, .needed = bytes});
}

bool DownloadSink::fail(Failure why) {
  why.phase = Failure::Phase::Download;
  failure_ = std::move(why);
  return false;
}

}  // namespace pelmora
