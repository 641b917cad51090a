// The end of the Windows session held off while the mouse is written to
// (app/win32/session_end.h), and the console flasher's interrupt guard that
// carries it (app/cli/interrupt_guard.h), in process, under wine.
//
// The block-reason functions are recording stand-ins here, which tell what was
// registered, from which thread and for which window (on Windows XP there are
// none at all).
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli/interrupt_guard.h"
#include "app/win32/session_end.h"

namespace quelvar::win32 {
namespace {

// What the block-reason functions were called with, and on which thread.
struct ReasonCall {
  std::string function;
  HWND window;
  std::wstring reason;
  DWORD thread;
};
// The hidden window calls them on its own thread.
std::mutex g_mutex;
std::vector<ReasonCall> g_calls;

BOOL WINAPI RecordCreate(HWND window, LPCWSTR reason) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back({"create", window, reason, GetCurrentThreadId()});
  return TRUE;
}
BOOL WINAPI RecordDestroy(HWND window) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back({"destroy", window, L"", GetCurrentThreadId()});
  return TRUE;
}

std::vector<ReasonCall> Calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}
constexpr ShutdownBlockFunctions kRecording{&RecordCreate, &RecordDestroy};
constexpr ShutdownBlockFunctions kWindowsXp{};

constexpr wchar_t kTestClass[] = L"QuelvarSessionEndTest";

// The threads of this process, by Toolhelp.
int ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// Asked as a log-off asks: from another thread, with a time limit.
std::optional<LRESULT> QueryEndSession(HWND window) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer)) {
    return std::nullopt;
  }
  return static_cast<LRESULT>(answer);
}

// The calls so far, once there are count of them: a change of SetWriting()
// is posted to the window's thread and handled there in its time.
std::vector<ReasonCall> WaitForCalls(std::size_t count) {
  for (int i = 0; i < 250 && Calls().size() < count; ++i) Sleep(20);
  return Calls();
}

class SessionEnd : public testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
  }
};

// The answer for one window, case by case: idle and writing, with the
// functions of Vista and later and without them (XP).
TEST_F(SessionEnd, AnswersFalseOnlyWhileWritingWithTheReasonRegisteredOnce) {
  const HWND window = reinterpret_cast<HWND>(0x1234);
  struct Case {
    const char* name;
    ShutdownBlockFunctions functions;
    std::size_t callsWhenHeld;
  };
  for (const Case& c : {Case{"Vista and later", kRecording, 1}, Case{"Windows XP", kWindowsXp, 0}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    SessionEndHold hold(c.functions);
    EXPECT_EQ(hold.Answer(window, false), TRUE);
    EXPECT_FALSE(hold.Held());
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(hold.Answer(window, true), FALSE);
    EXPECT_EQ(hold.Answer(window, true), FALSE);
    EXPECT_TRUE(hold.Held());
    std::vector<ReasonCall> calls = Calls();
    ASSERT_EQ(calls.size(), c.callsWhenHeld);
    if (c.callsWhenHeld == 1) {
      EXPECT_EQ(calls[0].function, "create");
      EXPECT_EQ(calls[0].window, window);
      EXPECT_EQ(calls[0].reason, L"A firmware update is being written to the mouse. Let it finish first.");
    }
    hold.SetHeld(window, false);
    hold.SetHeld(window, false);
    EXPECT_FALSE(hold.Held());
    calls = Calls();
    ASSERT_EQ(calls.size(), c.callsWhenHeld * 2);
    if (c.callsWhenHeld == 1) {
      EXPECT_EQ(calls[1].function, "destroy");
      EXPECT_EQ(calls[1].window, window);
    }
    EXPECT_EQ(hold.Answer(window, false), TRUE);
  }
}

// The running system's functions are found by name at run time (wine has
// both, as Vista and later do); the program imports neither, which the XP
// import check holds.
TEST_F(SessionEnd, FindsTheBlockReasonFunctionsAtRunTime) {
  const ShutdownBlockFunctions functions = ShutdownBlockFunctions::OfThisSystem();
  EXPECT_NE(functions.create, nullptr);
  EXPECT_NE(functions.destroy, nullptr);
}

TEST_F(SessionEnd, HiddenWindowAnswersFromItsOwnThreadAndEndsCleanly) {
  const int threadsBefore = ThreadCount();
  HWND window = nullptr;
  DWORD windowThread = 0;
  {
    SessionEndWindow sessionEnd(kTestClass, kRecording);
    window = sessionEnd.Window();
    ASSERT_NE(window, nullptr);
    // A top-level window of its class, found as a probe finds it.
    EXPECT_EQ(FindWindowW(kTestClass, nullptr), window);
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    windowThread = GetWindowThreadProcessId(window, nullptr);
    EXPECT_NE(windowThread, GetCurrentThreadId());
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
    // Out of sight, and never active.
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_NE(GetForegroundWindow(), window);
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    ASSERT_TRUE(GetGUIThreadInfo(windowThread, &gui));
    EXPECT_EQ(gui.hwndActive, nullptr);
    EXPECT_EQ(gui.hwndFocus, nullptr);

    EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(TRUE));
    sessionEnd.SetWriting(true);
    EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(FALSE));
    std::vector<ReasonCall> calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "create");
    EXPECT_EQ(calls[0].window, window);
    EXPECT_EQ(calls[0].thread, windowThread);  // Windows takes the reason from that thread only
    // A close from outside (taskkill without /f) does not end it.
    SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, nullptr);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(FALSE));

    sessionEnd.SetWriting(false);
    calls = WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].function, "destroy");
    EXPECT_EQ(calls[1].thread, windowThread);
    EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(TRUE));
    sessionEnd.SetWriting(true);
    ASSERT_EQ(WaitForCalls(3).size(), 3u);
  }
  // Held at its end: the reason is withdrawn, the window, its thread and its
  // class are gone.
  const std::vector<ReasonCall> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].function, "destroy");
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(kTestClass, nullptr), nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), kTestClass, &windowClass));
  EXPECT_EQ(ThreadCount(), threadsBefore);
  // And it can be made again.
  SessionEndWindow again(kTestClass, kRecording);
  EXPECT_NE(again.Window(), nullptr);
}

// The console flasher's guard, with Ctrl-C and Ctrl-Break handed to the
// process as the console hands them: a thread at kernel32's CtrlRoutine, which
// calls the handlers from the last one set to the first until one holds the
// key. A handler set before the guard's stands in for Windows' own, the last,
// which would end the process: it records what reaches it and holds it.
std::atomic<int> g_reachedNext{0};
std::atomic<DWORD> g_lastReachingNext{0xFFFFFFFF};
BOOL WINAPI NextHandler(DWORD event) {
  g_lastReachingNext.store(event);
  g_reachedNext.fetch_add(1);
  return TRUE;
}

class InterruptGuardOnWindows : public testing::Test {
 protected:
  void SetUp() override {
    g_reachedNext.store(0);
    ASSERT_TRUE(SetConsoleCtrlHandler(&NextHandler, TRUE));
    routine_ = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    ASSERT_NE(routine_, nullptr);
    threadsBefore_ = ThreadCount();
  }
  void TearDown() override {
    // The guard's end leaves no window and no thread.
    EXPECT_EQ(FindWindowW(cli::kSessionEndWindowClass, nullptr), nullptr);
    EXPECT_EQ(ThreadCount(), threadsBefore_);
    SetConsoleCtrlHandler(&NextHandler, FALSE);
  }
  void Press(DWORD event) {
    const HANDLE thread =
        CreateThread(nullptr, 0, routine_, reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
  }

  LPTHREAD_START_ROUTINE routine_ = nullptr;
  int threadsBefore_ = 0;
};

// While the flasher looks, the key goes on to the handler that ends the
// process, and the update may not start any more; the session may end.
TEST_F(InterruptGuardOnWindows, LetsTheKeyEndTheProgramWhileLooking) {
  cli::InterruptGuard guard;
  const HWND window = FindWindowW(cli::kSessionEndWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(TRUE));
  Press(CTRL_BREAK_EVENT);
  EXPECT_EQ(g_reachedNext.load(), 1);
  EXPECT_EQ(g_lastReachingNext.load(), static_cast<DWORD>(CTRL_BREAK_EVENT));
  EXPECT_FALSE(guard.Commit());
  EXPECT_EQ(guard.Count(), 0);
  EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(TRUE));
}

// From Commit() the session is held and both keys are counted, none passed on.
TEST_F(InterruptGuardOnWindows, HoldsTheSessionAndCountsBothKeysOnceCommitted) {
  cli::InterruptGuard guard;
  const HWND window = FindWindowW(cli::kSessionEndWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(TRUE));
  ASSERT_TRUE(guard.Commit());
  EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(FALSE));
  Press(CTRL_BREAK_EVENT);
  Press(CTRL_C_EVENT);
  EXPECT_EQ(g_reachedNext.load(), 0);
  EXPECT_EQ(guard.Count(), 2);
  EXPECT_EQ(guard.FirstSignal(), SIGBREAK);
  EXPECT_EQ(cli::SignalName(guard.FirstSignal()), "Ctrl-Break");
  EXPECT_EQ(QueryEndSession(window), std::optional<LRESULT>(FALSE));
}

}  // namespace
}  // namespace quelvar::win32
