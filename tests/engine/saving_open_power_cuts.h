// The power-cut check of an open that saves a side file beside the store
// (the coded vectors, the full-text index): the power is cut before each
// changing call the saving open makes, in every cut mode, and the store each
// cut leaves must open, answer as before and agree with itself, and the open
// after that must take the side file back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/power_cut_file_system.h"
#include "engine/open_store.h"
#include "engine/store.h"
#include "engine_test_util.h"

namespace tq::engine::testing {

using OpenOnFiles = std::function<EngineResult<std::unique_ptr<Store>>(tq::testing::PowerCutFileSystem&)>;

// `total` is the number of changing calls the saving open made on `base`;
// `answers_match` compares a store's answers with those before the cut,
// `after_cut` checks what the open after a cut took or saved, and `again`
// what the open after that took.
inline void expect_every_cut_of_a_saving_open_recovers(const tq::testing::PowerCutFileSystem& base, uint64_t total,
                                                       const OpenOnFiles& open_on,
                                                       const std::function<bool(Store&)>& answers_match,
                                                       const std::function<void(Store&)>& after_cut,
                                                       const std::function<void(Store&)>& again) {
  ASSERT_GT(total, 0u);
  using CutMode = tq::testing::PowerCutFileSystem::CutMode;
  for (CutMode mode : {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite}) {
    for (uint64_t at = 0; at <= total; ++at) {
      SCOPED_TRACE("cut before changing call " + std::to_string(at) + " of " + std::to_string(total) + ", mode " +
                   std::to_string(static_cast<int>(mode)));
      tq::testing::PowerCutFileSystem files(base);
      files.reset_count();
      files.arm_cut(at, mode);
      (void)open_on(files);
      files.restart();
      {
        auto s = open_on(files);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        EXPECT_TRUE(answers_match(**s));
        expect_indexes_agree(**s);
        after_cut(**s);
      }
      auto reopened = open_on(files);
      ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
      again(**reopened);
    }
  }
}

}  // namespace tq::engine::testing
