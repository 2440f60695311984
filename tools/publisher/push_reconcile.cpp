// SPDX-License-Identifier: Apache-2.0
// push itself: the verified plan compared with what the store holds, then
// sent in order, the head last and only over the head it was checked against.
#include <algorithm>
#include <atomic>

#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/result.hpp>

#include "push_internal.hpp"
#include "tree_guard.hpp"
#include "release_channel.hpp"
#include "tree_files.hpp"

namespace korvane::publisher {
namespace {

namespace crypto = korvane_proto::crypto;
namespace channel = korvane::installer;
using Bytes = std::vector<std::uint8_t>;
using push_detail::HeadFacts;
using push_detail::is_header_text;

// Set from a signal handler: it must be lock-free.
std::atomic<bool> g_stop{false};
// A platform whose atomic bool needs a lock fails to build here: a handler interrupting the lock's
// holder could hang on it.
static_assert(std::atomic<bool>::is_always_lock_free);

// The separator goes in only once there is text before it: "a" and "b" with ", " give "a, b", and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// The state of one push. It keeps references, so options, store and result must outlive it, and
// its counters are never reset, so each push needs a new one.
class Pusher {
 public:
  Pusher(const PushOptions& o, ObjectStore& store, PushResult& result) : o_(o), store_(store), r_(result) {}

  // The stored head against the tree's: no lower build, no dropped revocation.
  std::expected<void, std::string> check_head(const std::optional<StoredDocument>& stored, const HeadFacts& ours,
                                              bool again) {
    // With no stored head there is no build to fall below and no revocation to lose.
    if (!stored) return {};
    const std::string outcome =
        again ? "the objects before it were sent, the channel head was not written" : "nothing was pushed";
    // An unreadable head yields neither a build nor a revocation list, so with --allow-downgrade
    // both comparisons are passed over and previous_build is left unset by this call.
    auto facts = push_detail::read_head_facts(stored->bytes);
    if (!facts) {
      if (o_.allow_downgrade) return {};
      return std::unexpected("the stored channel head " + o_.to.text() + ": " + std::string(channel::kChannelPath.substr(1)) +
                             " cannot be read (" + facts.error() + "), so this push cannot be told from a downgrade; " +
                             outcome + "; give --allow-downgrade to push over it");
    }
    // Written on both checks, so after the second one it names the build of the head about to be
    // replaced.
    r_.previous_build = facts->build;
    const std::string now = again ? " now" : "";
    // Only a higher stored build is refused: 12 stored against 11 here stops the push, 12 against
    // 12 passes, and a head that names no build is not compared.
    if (facts->build && *facts->build > r_.release.build && !o_.allow_downgrade)
      return std::unexpected("the stored channel head" + now + " names build " + std::to_string(*facts->build) +
                             ", above build " + std::to_string(r_.release.build) + " of this tree; " + outcome +
                             "; give --allow-downgrade to move the channel back");
    // Stored revocations missing from ours: stored {a, b} against {b, c} gives {a}. Additions such
    // as c are fine. --allow-downgrade does not lift this check.
    std::vector<std::string> dropped;
    for (const std::string& kid : facts->revoked)
      if (std::find(ours.revoked.begin(), ours.revoked.end(), kid) == ours.revoked.end()) dropped.push_back(kid);
    if (!dropped.empty() && !o_.allow_unrevoke)
      return std::unexpected("the stored channel head" + now + " revokes " + join(dropped, ", ") +
                             ", which the head of this tree does not (a tree older than the store?); " + outcome +
                             "; publish over the stored head, or give --allow-unrevoke to lift the revocation");
    return {};
  }

  // Whether the stored object holds the planned bytes: its ETag is their MD5,
  // else (another ETag, such as a multipart upload's) as read back.
  std::expected<bool, std::string> same_content(const std::string& key, const StoredObject& stored,
                                                const PlannedObject& p) {
    // A different size settles it without a download.
    if (stored.size != p.size) return false;
    // A match saves reading the object back. A mismatch proves nothing, since an ETag need not be
    // an MD5, so it falls through to the SHA-256 comparison, as does an empty md5.
    if (!p.md5.empty() && is_lower_hex(stored.etag, 32) && stored.etag == p.md5) return true;
    KV_TRY(const auto back, store_.read_back(key));
    return back.first == p.size && back.second == p.sha256;
  }

  // What is to be done with one object, from what the store holds.
  std::expected<PushAction, std::string> decide(const PushedObject& obj, std::vector<std::string>& conflicts) {
    const PlannedObject& p = obj.object;
    // S3Store also reports an object as absent when access is denied and it cannot tell, so the
    // later PUT has the final say.
    KV_TRY(const auto stored, store_.head(obj.key));
    if (!stored) return PushAction::Uploaded;
    KV_TRY(const bool same, same_content(obj.key, *stored, p));
    if (same) {
      // The store keeps these headers with the object, so right bytes under wrong headers still
      // have to be sent again.
      const bool headers = stored->sha256 == p.sha256 && stored->cache_control == p.cache_control &&
                           stored->content_type == p.content_type;
      return headers ? PushAction::Skipped : PushAction::Uploaded;
    }
    // A blob's name is its digest: other stored bytes are damage, and there is one right content.
    if (p.kind == ObjectKind::Blob) return PushAction::Repaired;
    // With --replace-stored 41 only build 41's manifest may be overwritten. Any other is noted as
    // a conflict, and the Uploaded returned for it is never acted on, because run refuses once the
    // list is not empty.
    if (p.kind == ObjectKind::Manifest) {
      if (o_.replace_stored == p.build) return PushAction::Replaced;
      conflicts.push_back(p.path + " (build " + std::to_string(p.build) + ")");
    }
    return PushAction::Uploaded;
  }

  // Reads like "2 of the 5 objects to send (k1, k2)". The total includes the head if it is due,
  // and both counts are still 0 during the comparison.
  std::string interrupted() const {
    std::string what = std::to_string(sent_.size()) + " of the " + std::to_string(to_send_) + " objects to send";
    if (!sent_.empty()) what += " (" + join(sent_, ", ") + ")";
    return "interrupted: " + what + " were sent to " + o_.to.text() + "; the channel head was not written";
  }

  // A failure, or the interruption that caused it.
  std::unexpected<std::string> fail(std::string message) const {
    // A stop makes libcurl abort the transfer, which surfaces as an ordinary transfer error; the
    // interruption is the true cause and is reported instead.
    return std::unexpected(push_stop_requested() ? interrupted() : std::move(message));
  }

  // Sends one object's planned bytes and checks what the store then serves.
  std::expected<bool, std::string> send(const PlannedObject& p, const std::string& key, const PutCondition& cond = {}) {
    // False means that the condition on the write was not met. S3Store returns it only for an
    // active condition, so run needs the value for the head alone.
    const std::string where = o_.to.text() + ": " + p.path;
    KV_TRY(Bytes body, read_whole_file(o_.tree / p.path));
    // The buffer hashed here is the one handed to put, so a file rewritten after the plan was
    // verified cannot slip through.
    if (body.size() != p.size || crypto::sha256_hex(body) != p.sha256)
      return std::unexpected(where + " changed while it was pushed (a publish?); the stored channel head is as it "
                             "was, push again");
    push_hooks::before_upload(++uploads_);
    // The flag is never cleared, so fail sees it too and the empty message is not shown.
    if (push_stop_requested()) return fail("");
    auto put = store_.put(key, p, body, cond);
    if (!put) return fail(put.error());
    if (!*put) return false;
    // Swapping with an empty vector gives the memory back, which clear() need not do, before the
    // object is read back.
    Bytes().swap(body);
    auto after = store_.head(key);
    if (!after) return fail(after.error());
    if (!*after || (*after)->size != p.size)
      return std::unexpected(where + ": the store does not hold it after its upload (expected " +
                             std::to_string(p.size) + " bytes)");
    auto back = store_.read_back(key);
    if (!back) return fail(back.error());
    if (back->first != p.size || back->second != p.sha256)
      return std::unexpected(where + ": the store serves other bytes than were sent (" +
                             std::to_string(back->first) + " bytes, sha256 " + back->second + ")");
    return true;
  }

  // Expects at least one object, with the head last. The list is not resized during the run, so
  // the reference to its last element stays valid.
  std::expected<void, std::string> run(const HeadFacts& ours) {
    PushedObject& head = r_.objects.back();
    KV_TRY(const auto stored_head, store_.get(head.key, channel::kChannelCap));
    KV_TRY_VOID(check_head(stored_head, ours, false));

    // Everything is compared before anything is sent: a refusal sends nothing.
    std::vector<std::string> conflicts;
    // The head is compared here as well; its planned action is needed again after the second
    // check.
    for (auto& obj : r_.objects) {
      if (push_stop_requested()) return std::unexpected(interrupted());
      KV_TRY(obj.planned, decide(obj, conflicts));
    }
    if (!conflicts.empty())
      return std::unexpected(o_.to.text() + " holds other content for " + join(conflicts, ", ") +
                             ", which caches keep as immutable; nothing was pushed; give --replace-stored BUILD to "
                             "replace that build's stored manifest");
    // A dry run ends with every planned action filled in and nothing sent.
    if (o_.dry_run) return {};

    for (const auto& obj : r_.objects) to_send_ += obj.planned != PushAction::Skipped;
    const std::size_t count = r_.objects.size();
    // Stops short of the head: of 5 objects, indexes 0 to 3 go here, reported as 1 to 4 of 5.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      PushedObject& obj = r_.objects[i];
      if (push_stop_requested()) return std::unexpected(interrupted());
      obj.action = obj.planned;
      if (o_.progress) o_.progress(obj, i + 1, count);
      if (obj.planned == PushAction::Skipped) continue;
      KV_TRY_VOID(send(obj.object, obj.key));
      sent_.push_back(obj.key);
    }

    // Another push may have moved the head since it was checked: check it again
    // and write only over the head checked.
    push_hooks::at(push_hooks::Point::HeadCheck);
    if (push_stop_requested()) return std::unexpected(interrupted());
    auto again = store_.get(head.key, channel::kChannelCap);
    if (!again) return fail(again.error());
    KV_TRY_VOID(check_head(*again, ours, true));
    // Both tests are needed: the hash shows the bytes are still ours, and the earlier Skipped
    // shows that the headers matched too.
    if (*again && crypto::sha256_hex((*again)->bytes) == head.object.sha256 && head.planned == PushAction::Skipped) {
      head.action = PushAction::Skipped;
      if (o_.progress) o_.progress(head, count, count);
      return {};
    }
    push_hooks::at(push_hooks::Point::HeadWrite);
    if (push_stop_requested()) return std::unexpected(interrupted());
    head.action = PushAction::Uploaded;
    if (o_.progress) o_.progress(head, count, count);
    PutCondition cond;
    // No stored head: active with an empty if_match, so the PUT demands that none exists. A head
    // with an ETag: it must still match. A head without one: unconditional, since an empty
    // if_match would demand absence and fail.
    cond.active = !*again || !(*again)->etag.empty();
    if (*again) cond.if_match = (*again)->etag;
    KV_TRY(const bool written, send(head.object, head.key, cond));
    if (!written)
      return std::unexpected("the stored channel head changed while this push ran (another push?); the objects "
                             "before it were sent, the channel head was not written; push again");
    return {};
  }

 private:
  const PushOptions& o_;
  ObjectStore& store_;
  PushResult& r_;
  std::size_t uploads_ = 0;
  std::size_t to_send_ = 0;
  std::vector<std::string> sent_;
};

}  // namespace

// Relaxed order is enough, as the flag publishes no other data.
void request_push_stop() noexcept { g_stop.store(true, std::memory_order_relaxed); }
bool push_stop_requested() noexcept { return g_stop.load(std::memory_order_relaxed); }

std::expected<PushResult, std::string> push(const PushOptions& o, ObjectStore* store) {
  // The value is meant for a header line, where a line break would begin another header.
  if (!is_header_text(o.short_cache_control))
    return std::unexpected(std::string("--short-cache-control must be printable ASCII on one line"));
  KV_TRY(push_detail::VerifiedPlan plan, push_detail::verified_plan(o.tree, o.short_cache_control, o.trust));
  PushResult result;
  result.dry_run = o.dry_run;
  result.release = std::move(plan.release);
  for (const PlannedObject& p : plan.objects) result.objects.push_back({p, o.to.key(p.path), PushAction::WouldSend});
  const PlannedObject& head = plan.objects.back();
  // Read again and matched with the planned digest, so the build and revocations compared later
  // come from the very head that will be sent.
  KV_TRY(const Bytes head_doc, read_whole_file(o.tree / head.path, channel::kChannelCap));
  if (crypto::sha256_hex(head_doc) != head.sha256)
    return std::unexpected(std::string("the tree changed while the push was being prepared (a publish?); nothing "
                                       "was pushed, push again"));
  KV_TRY(const HeadFacts ours, push_detail::read_head_facts(head_doc), "the tree's channel head: ");
  if (store == nullptr) {
    if (o.dry_run) return result;  // planned and checked; nothing to compare with
    return std::unexpected(std::string("no object store"));
  }
  // The pusher fills result in place; if run fails, only the error is returned.
  Pusher pusher(o, *store, result);
  KV_TRY_VOID(pusher.run(ours));
  return result;
}

}  // namespace korvane::publisher
