#include "desktop/core/app_state.h"

#include <cstdio>
#include <cstdlib>

#include "core/client/drafts.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/core/watchers.h"

namespace orvalin::desktop {

#ifndef NDEBUG
namespace {

// The slots this thread holds, one bit per rank.
thread_local uint32_t held_ranks = 0;

constexpr uint32_t rank_bit(Rank r) { return 1u << static_cast<unsigned>(r); }

const char* rank_name(Rank r) {
  switch (r) {
    case Rank::drafts: return "drafts";
    case Rank::mirror: return "mirror";
    case Rank::session: return "session";
    case Rank::target: return "target";
    case Rank::client: return "client";
    case Rank::archive: return "archive";
    case Rank::link_window: return "link_window";
    case Rank::compare: return "compare";
    case Rank::server: return "server";
  }
  return "?";
}

// drafts, mirror, session in this order; the later slots one at a time
// with nothing taken while one of them is held; server alone.
bool may_take(uint32_t held, Rank r) {
  if (held == 0) return true;
  if (r == Rank::server) return false;
  constexpr uint32_t nested = rank_bit(Rank::drafts) | rank_bit(Rank::mirror) | rank_bit(Rank::session);
  if (held & ~nested) return false;
  return held < rank_bit(r);  // every held rank is below r
}

}  // namespace

RankHold::RankHold(Rank r) : rank_(r) {
  if (!may_take(held_ranks, r)) {
    std::fprintf(stderr, "slot lock order violated: taking %s while holding", rank_name(r));
    for (unsigned i = 0; i <= static_cast<unsigned>(Rank::server); ++i) {
      if (held_ranks & (1u << i)) std::fprintf(stderr, " %s", rank_name(static_cast<Rank>(i)));
    }
    std::fprintf(stderr, "\n");
    std::abort();
  }
  held_ranks |= rank_bit(r);
}

RankHold::~RankHold() {
  if (live_) held_ranks &= ~rank_bit(rank_);
}
#else
RankHold::RankHold(Rank r) : rank_(r) {}
RankHold::~RankHold() = default;
#endif

AppState::AppState()
    : session(Rank::session),
      drafts(Rank::drafts),
      mirror(Rank::mirror),
      client(Rank::client),
      server(Rank::server),
      target(Rank::target),
      link_window(Rank::link_window),
      archive(Rank::archive),
      compare(Rank::compare),
      background(std::make_shared<Background>(*this)) {}

// The background threads never touch the state (or its port) after this.
AppState::~AppState() { background->cut(); }

}  // namespace orvalin::desktop
