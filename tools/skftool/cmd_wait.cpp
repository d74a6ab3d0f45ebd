// skftool wait: waits for a key to be plugged in or pulled out.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "tool.h"

namespace skftool {

namespace {

// The library call blocks this thread, so a limit needs a second one: the timer thread sleeps on
// cv and, if done is still false when the time is up, cancels the wait from outside. With a
// timeout of 0 no thread is started and nothing ends the wait but the library.
void run(Context& ctx, double timeout) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread timer;
    if (timeout > 0) {
        timer = std::thread([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return done; }))
                skf().SKF_CancelWaitForDevEvent();
        });
    }
    char name[256] = {};
    ULONG len = sizeof name, event = 0;
    std::cerr << "skftool: waiting for the key at position 0 to be plugged in or pulled out" << std::endl;
    const ULONG rc = skf().SKF_WaitForDevEvent(name, &len, &event);
    {
        // Set under m, or the timer could test done just before the change, miss the notify and
        // sleep on to the full timeout, holding up the join below.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    if (timer.joinable()) timer.join();
    // SAR_FAIL is read as the cancelled wait only when a timer was running; without one the same
    // code goes on to check() like any other.
    if (rc == SAR_FAIL && timeout > 0) throw ToolError("no key was plugged in or pulled out within the timeout");
    check("SKF_WaitForDevEvent", rc);
    // The length the library gives back is capped at 255, so the copy stays inside name whatever
    // len says.
    const std::string n(name, std::min<std::size_t>(len, sizeof name - 1));
    const char* what = event == 1 ? "inserted" : event == 2 ? "removed" : "unknown";
    ctx.result["event"] = what;
    ctx.result["name"] = n;
    ctx.line(std::string(what) + " " + n);
}

}  // namespace

void register_wait(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "wait", "Wait until the first key (position 0) is plugged in or pulled out, and say which");
    sub->footer(
        "Only the first key (position 0) is watched, as the library's SKF_WaitForDevEvent does: with two keys\n"
        "attached, plugging or pulling the second one is not seen. To wait for a given key, poll for it:\n"
        "  until skftool -d NAME info >/dev/null 2>&1; do sleep 1; done\n"
        "and for its removal:\n"
        "  while skftool -d NAME info >/dev/null 2>&1; do sleep 1; done");
    add_common(sub, ctx, false);
    // The option writes through a reference to this double when the arguments are parsed, after
    // this function has returned; the callback's copy of the shared_ptr keeps it alive until then.
    auto timeout = std::make_shared<double>(0.0);
    sub->add_option("--timeout", *timeout, "give up after this many seconds (0: wait for ever)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    sub->callback([&ctx, timeout] { run(ctx, *timeout); });
}

}  // namespace skftool
