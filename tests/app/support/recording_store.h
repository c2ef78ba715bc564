#pragma once
// A feature's real reducer in a store on a hand-run main queue, recording every
// action it reduces, for view tests: a view acts, the test reads `sent`.
//
//   test::RecordingStore<GenerationFeature> r;
//   SeedSection section(r.view());
//   ...click the dice...
//   EXPECT_EQ(r.sent, (std::vector<Action>{GenerationFeature::RandomizeSeed{}}));
//
// `send` is the test's own way in: what it sends is not recorded.

#include <utility>
#include <vector>

#include "kit/store/main_queue.h"
#include "kit/store/store.h"
#include "kit/store/view_store.h"

namespace quorvane::test {

template <class Feature>
struct RecordingStore {
    using State = typename Feature::State;
    using Action = typename Feature::Action;

    kit::store::MainQueue queue;
    std::vector<Action> sent;
    kit::store::Store<State, Action> store;

    explicit RecordingStore(State initial = {}, Feature feature = {})
        : store(
              std::move(initial),
              [this, feature = std::move(feature)](State& state, const Action& action) {
                  sent.push_back(action);
                  return feature.reduce(state, action);
              },
              queue.executor()) {}

    kit::store::ViewStore<State, Action> view() { return store.view(); }
    const State& state() const { return store.state(); }
    void send(const Action& action) {
        store.send(action);
        sent.clear();
    }
};

}  // namespace quorvane::test
