#include "run/work_ahead.h"

#include <utility>

namespace tintmill {

Console& WorkAhead::Begin(const std::string& bundle) {
  Bundle next;
  next.name = bundle;
  // Bundles that ended with none before them still waiting are off the
  // books already; one that has not ended keeps this one's lines back.
  if (!bundles_.empty()) {
    Console& before = bundles_.back().held ? *bundles_.back().held : console_;
    next.held = before.Ahead(kLightGrey);
  }
  bundles_.push_back(std::move(next));
  in_hand_ = bundle;
  return Out();
}

Console& WorkAhead::Out() {
  if (bundles_.empty() || !bundles_.back().held) return console_;
  return *bundles_.back().held;
}

void WorkAhead::EndInHand(const char* counted_as) {
  if (!bundles_.empty()) {
    bundles_.back().ended = true;
    bundles_.back().counted_as = counted_as;
  }
  in_hand_.clear();
  ShowEnded();
}

void WorkAhead::RepackInHand(Repack repack) {
  if (!bundles_.empty()) {
    bundles_.back().repack = std::make_unique<Repack>(std::move(repack));
    ++waiting_;
  }
  in_hand_.clear();
}

Repack WorkAhead::TakeOldest() {
  // The oldest bundle waiting is the first: those before it ended and
  // showed, and its own lines show already.
  Bundle& first = bundles_.front();
  Repack repack = std::move(*first.repack);
  first.repack.reset();
  --waiting_;
  return repack;
}

void WorkAhead::ShowNext() {
  bundles_.front().ended = true;
  ShowEnded();
}

void WorkAhead::ShowEnded() {
  while (!bundles_.empty()) {
    Bundle& first = bundles_.front();
    if (first.held) {
      console_.Join(*first.held);
      first.held.reset();
    }
    if (!first.ended) return;
    bundles_.pop_front();
  }
}

void WorkAhead::DropAll(std::vector<Repack>* waiting,
                        std::vector<const char*>* counted_as,
                        std::vector<std::string>* ended) {
  for (Bundle& bundle : bundles_) {
    if (bundle.repack) waiting->push_back(std::move(*bundle.repack));
    if (bundle.ended && bundle.counted_as != nullptr) {
      counted_as->push_back(bundle.counted_as);
    }
    if (bundle.ended && ended != nullptr) ended->push_back(bundle.name);
  }
  bundles_.clear();
  waiting_ = 0;
}

}  // namespace tintmill
