// The registry is process-wide: every test leaves it idle, and ids are compared
// relative to each other.
#include "operations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "application/dispatcher.hpp"
#include "../support/recording_app.hpp"

namespace {

// The text names the disk of the running operation, not the one that was asked for.
const std::string BUSY_DISK4 = "Ein Vorgang läuft bereits (disk4). Bitte dessen Abschluss abwarten.";

TEST(Operations, ExactlyOneOfManyRacingBeginsWins) {
  constexpr int THREADS = 16;
  for (int round = 0; round < 50; ++round) {
    // Holds the threads until all 16 have arrived, so that the begin calls really compete.
    std::barrier start(THREADS);
    // Guards must outlive their threads. If a winner's guard were destroyed inside its thread, the
    // registration would end and a later thread could win as well. Each thread writes only its own
    // slot, so no lock is needed.
    std::vector<std::optional<operations::Guard>> won(THREADS);
    std::vector<std::string> refused(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto guard = operations::begin("disk" + std::to_string(t));
        if (guard) won[t] = std::move(*guard);
        else refused[t] = guard.error();
      });
    // Joining first makes the slots written by the threads readable here.
    for (auto& thread : threads) thread.join();
    int winners = 0, winner = -1;
    for (int t = 0; t < THREADS; ++t) {
      if (won[t]) {
        ++winners;
        winner = t;
      }
    }
    ASSERT_EQ(winners, 1);
    for (int t = 0; t < THREADS; ++t) {
      if (t == winner) continue;
      EXPECT_EQ(refused[t], "Ein Vorgang läuft bereits (disk" + std::to_string(winner) +
                                  "). Bitte dessen Abschluss abwarten.");
    }
  }
  // The winning guard dies with its vector at the end of each round, which is also what lets the
  // next round start idle.
  EXPECT_EQ(operations::current_id(), 0u);
}

TEST(Operations, IdsIncreaseAcrossOperationsAndUpdateReservations) {
  uint64_t first;
  {
    auto burn = operations::begin("disk4");
    ASSERT_TRUE(burn);
    first = burn->id();
    EXPECT_GE(first, 1u);
    // Real ids start at 1, so 0 can stand for "nothing registered".
    EXPECT_EQ(operations::current_id(), first);
  }
  EXPECT_EQ(operations::current_id(), 0u);
  ASSERT_TRUE(operations::reserve_update());
  // A reservation takes its id from the same counter as disk operations. If the burn got 7, the
  // update gets 8 and the next disk operation 9; ended ids are not used again.
  EXPECT_EQ(operations::current_id(), first + 1);
  operations::release_update();
  EXPECT_EQ(operations::current_id(), 0u);
  auto next = operations::begin("disk5");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id(), first + 2);
}

TEST(Operations, GuardEndsOnlyItsOwnRegistration) {
  auto first = operations::begin("disk4");
  ASSERT_TRUE(first);
  // Built from the bare id, this guard stands for a token that outlives its registration.
  operations::Guard stale(first->id());  // a second token of the same id
  first->release();
  first->release();  // again: nothing left to end

  auto second = operations::begin("disk7");
  ASSERT_TRUE(second);
  // The ids differ, so this must not end the registration of disk7. A release that ended whatever
  // is current would fail the checks below.
  stale.release();  // released after its registration ended
  operations::Guard moved_from = std::move(*second);
  // After two moves only this last guard holds the registration; releasing moved_from, or
  // destroying the empty guards, must change nothing.
  operations::Guard emptied = std::move(moved_from);
  moved_from.release();
  EXPECT_EQ(operations::current_id(), emptied.id());
  auto busy = operations::begin("disk4");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Ein Vorgang läuft bereits (disk7). Bitte dessen Abschluss abwarten.");
}

TEST(Operations, UpdateReservationAndDiskOperationsExcludeEachOther) {
  {
    auto burn = operations::begin("disk4");
    ASSERT_TRUE(burn);
    // The refusal names disk4, since the reservation and disk operations share one slot.
    auto reserved = operations::reserve_update();
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), BUSY_DISK4);
    operations::release_update();  // nothing reserved: the burn stays registered
    EXPECT_EQ(operations::current_id(), burn->id());
  }
  ASSERT_TRUE(operations::reserve_update());
  auto refused = operations::begin("disk4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ein Vorgang läuft bereits (Update). Bitte dessen Abschluss abwarten.");
  operations::release_update();
  // The second release finds nothing reserved and must do no harm.
  operations::release_update();
  // The guard is a temporary here, so its registration ends with this statement and the registry
  // is idle again.
  EXPECT_TRUE(operations::begin("disk4"));
}

TEST(Operations, RestartOnlyWithoutADiskOperation) {
  {
    RecordingApp app;
    ASSERT_TRUE(operations::restart_application(app));
    EXPECT_TRUE(app.restarted);
  }
  {
    RecordingApp app;
    ASSERT_TRUE(operations::reserve_update());
    // A reserved update does not block the restart, whereas a running disk operation does.
    EXPECT_TRUE(operations::restart_application(app));
    EXPECT_TRUE(app.restarted);
    operations::release_update();
  }
  {
    RecordingApp app;
    auto burn = operations::begin("Updates");  // only the exact name "Update" allows it
    auto refused = operations::restart_application(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ein Datenträgervorgang läuft noch.");
    EXPECT_FALSE(app.restarted);
  }
}

// Records, at each event, what the cancel flag and the registry said.
class WatchingApp : public RecordingApp {
 public:
  // Keeps a reference to the flag, so the flag must outlive the app.
  explicit WatchingApp(std::atomic<bool>& flag) : flag_(flag) {}
  Status emit(std::string_view event, const Json& payload) override {
    // Both values are sampled before the event is passed on, so they show the state at the moment
    // of the announcement.
    flag_at_emit.push_back(flag_.load());
    id_at_emit.push_back(operations::current_id());
    return RecordingApp::emit(event, payload);
  }
  // One entry per emit call in call order, as in id_at_emit, so equal indexes belong to the same
  // event.
  std::vector<bool> flag_at_emit;
  std::vector<uint64_t> id_at_emit;

 private:
  std::atomic<bool>& flag_;
};

TEST(LongRunning, OrderOfFlagAndAnnouncementPerFamily) {
  for (auto start : {operations::Start::clear_then_announce, operations::Start::announce_then_clear}) {
    SCOPED_TRACE(start == operations::Start::clear_then_announce ? "clear first" : "announce first");
    // Starting with a set flag makes the order visible: if it is cleared first, the event sees
    // false; if the event goes first, it still sees true.
    CANCEL_BURN = true;
    WatchingApp app(CANCEL_BURN);
    uint64_t seen_in_work = 0, guard_id = 0;
    // The guard is handed to the work by value, so the work can read its id, and the registration
    // can end before the result is returned.
    auto result = operations::run_long_running<std::string>(app, "disk4", CANCEL_BURN, start,
                                                            [&](operations::Guard guard) -> Result<std::string> {
                                                              guard_id = guard.id();
                                                              seen_in_work = operations::current_id();
                                                              return "written";
                                                            });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "written");
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "operation_start");
    // The payload is the bare id, the same one the work sees in its guard and in the registry.
    EXPECT_EQ(app.events[0].second, Json(guard_id));
    EXPECT_EQ(app.id_at_emit[0], guard_id);
    EXPECT_EQ(app.flag_at_emit[0], start == operations::Start::announce_then_clear);
    // Whichever order is chosen, the flag ends up cleared; a cancel left over from an earlier run
    // must not stop this one.
    EXPECT_FALSE(CANCEL_BURN.load());
    EXPECT_EQ(seen_in_work, guard_id);
    EXPECT_EQ(operations::current_id(), 0u) << "registration must end before the reply";
  }
}

TEST(LongRunning, RefusedWhileBusyWithoutAnnouncingOrClearing) {
  auto other = operations::begin("disk4");
  ASSERT_TRUE(other);
  // Set beforehand so that an unwanted clear would show. The refused call must leave the flag
  // alone, because it may carry a cancel meant for the running operation.
  CANCEL_TOOLS = true;
  WatchingApp app(CANCEL_TOOLS);
  bool ran = false;
  auto result = operations::run_long_running<Json>(app, "disk9", CANCEL_TOOLS, operations::Start::announce_then_clear,
                                                   [&](operations::Guard) -> Result<Json> {
                                                     ran = true;
                                                     return Json();
                                                   });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BUSY_DISK4);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(CANCEL_TOOLS.load());
  // The flag is shared by the whole process, so it is put back for the tests that follow.
  CANCEL_TOOLS = false;
}

TEST(LongRunning, WorkThatThrowsStillEndsTheRegistration) {
  RecordingApp app;
  // The exception does not reach the caller: it comes back as an error holding its text behind a
  // fixed prefix, and the registration is ended on this path too.
  auto result = operations::run_long_running<Json>(app, "disk4", CANCEL_DIAGNOSE, operations::Start::clear_then_announce,
                                                   [](operations::Guard) -> Result<Json> {
                                                     throw std::runtime_error("boom");
                                                   });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Hintergrundaufgabe abgebrochen: boom");
  EXPECT_EQ(operations::current_id(), 0u);
  // The work's error text is the reply unchanged.
  auto failed = operations::run_registered<Json>("disk4", [](operations::Guard) -> Result<Json> {
    return fail("Vorgang fehlgeschlagen: x");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Vorgang fehlgeschlagen: x");
  EXPECT_EQ(operations::current_id(), 0u);
}

// A broken lock stays broken for the process, so these run in a child process.
TEST(OperationsDeathTest, BrokenRegistryLock) {
  // The threadsafe style runs the test binary afresh for the child instead of going on in a bare
  // fork, which matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto held = operations::begin("disk4");
        try {
          // An exception thrown while the lock is held is what breaks it; it is caught only so
          // that the child can go on. From then on begin and reserve_update report an error,
          // current_id gives 0 although disk4 was registered, and a restart is refused. All
          // findings are folded into one exit code, since the parent sees nothing else of the
          // child.
          operations::testing::with_active_lock([] { throw std::runtime_error("dies holding the lock"); });
        } catch (const std::runtime_error&) {
        }
        auto refused = operations::begin("disk5");
        RecordingApp app;
        bool ok = held && !refused && refused.error() == "Operation state unavailable" &&
                  operations::current_id() == 0 && !operations::can_restart() &&
                  operations::restart_application(app).error() == "Ein Datenträgervorgang läuft noch." &&
                  operations::reserve_update().error() == "Operation state unavailable";
        held->release();  // does nothing, and must not hang or crash
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OperationsDeathTest, BrokenUpdateLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          // Breaks only the lock of the reservation. reserve_update then fails after it has
          // registered "Update", so it must take that registration back, or every later operation
          // would be refused as busy. Disk operations do not need this lock and go on working.
          operations::testing::with_update_lock([] { throw std::runtime_error("dies holding the lock"); });
        } catch (const std::runtime_error&) {
        }
        auto refused = operations::reserve_update();
        bool ok = !refused && refused.error() == "Update state unavailable";
        ok = ok && operations::current_id() == 0;  // the new "Update" registration was ended again
        operations::release_update();              // replies nothing, changes nothing
        auto next = operations::begin("disk4");
        ok = ok && next.has_value();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OperationCommands, CancelAndUpdateRows) {
  RecordingApp app;
  auto call = [&](std::string_view name) {
    // Preset so that a command which never answers shows up as a mismatch.
    Result<std::string> reply = fail("no reply");
    // The callback writes to a local variable, so this helper suits only commands that answer
    // before dispatch returns.
    EXPECT_TRUE(commands::dispatch(app, name, Json::object(), [&](Result<std::string> r) { reply = std::move(r); }));
    return reply;
  };
  // Pairs each command with its own flag, so a command wired to another flag leaves its own unset
  // and fails.
  for (auto [name, flag] : {std::pair{"cancel_burn", &CANCEL_BURN}, std::pair{"cancel_backup", &CANCEL_BACKUP},
                            std::pair{"cancel_tools", &CANCEL_TOOLS}, std::pair{"cancel_diagnose", &CANCEL_DIAGNOSE}}) {
    SCOPED_TRACE(name);
    flag->store(false);
    // A reply is JSON text, so a command without a result answers with the word null.
    EXPECT_EQ(call(name), Result<std::string>("null"));
    EXPECT_TRUE(flag->load()) << "set whether or not anything runs";
    flag->store(false);
  }
  // Releasing with nothing reserved still succeeds, so a caller need not track whether it holds a
  // reservation.
  EXPECT_EQ(call("release_update"), Result<std::string>("null"));
  EXPECT_EQ(call("reserve_update"), Result<std::string>("null"));
  // A second reservation is refused as well; reservations do not nest, and one release ends the
  // first.
  EXPECT_EQ(call("reserve_update"),
            Result<std::string>(fail("Ein Vorgang läuft bereits (Update). Bitte dessen Abschluss abwarten.")));
  EXPECT_EQ(call("release_update"), Result<std::string>("null"));
  {
    auto disk = operations::begin("disk2");
    EXPECT_EQ(call("restart_application"), Result<std::string>(fail("Ein Datenträgervorgang läuft noch.")));
    EXPECT_FALSE(app.restarted);
  }
  // The guard of disk2 has gone out of scope by now, so the same command that was just refused
  // goes through.
  call("restart_application");
  EXPECT_TRUE(app.restarted);
}

}  // namespace
