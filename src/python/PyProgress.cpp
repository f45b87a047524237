#include "PyProgress.h"

#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/Warnings.h"

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Calls in flight without the interpreter's lock (LongCall).
std::atomic<int> longCallsInFlight{0};

bool interpreterFinalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The threads whose long calls run without the interpreter's lock (LongCall).
std::mutex releasedMutex;
std::multiset<std::thread::id>& releasedCallers()
{
  static auto* callers = new std::multiset<std::thread::id>();
  return *callers;
}

// Whether this thread may take the interpreter's lock now: the interpreter lives and
// is not winding down, and the thread is one that Python knows, or a worker of the
// library's own that serves a call which let go of the lock (LongCall). Of another
// worker the caller may hold the lock while it waits on the worker.
bool mayCallPython()
{
  if (!Py_IsInitialized() || interpreterFinalizing())
    return false;
  if (PyGILState_GetThisThreadState() != nullptr)
    return true;
  const std::thread::id caller = OmpExceptionCatcher::callerOfThisThread();
  if (caller == std::this_thread::get_id())
    return false;
  std::lock_guard<std::mutex> lock(releasedMutex);
  return releasedCallers().count(caller) > 0;
}

void writeLineToPython(const std::string& text)
{
  if (!mayCallPython()) {
    std::cout << text << std::endl;
    return;
  }
  py::gil_scoped_acquire gil;
  py::print(text, py::arg("flush") = true);
}

// A callable held by the library: its reference is dropped under the interpreter's
// lock by whichever thread lets go of it last, or left alone once the interpreter is gone.
std::shared_ptr<PyObject> holdCallable(py::object callable)
{
  return std::shared_ptr<PyObject>(callable.release().ptr(), [](PyObject* p) {
    if (!Py_IsInitialized() || interpreterFinalizing())
      return;
    py::gil_scoped_acquire gil;
    Py_DECREF(p);
  });
}

// The identity of the interpreter's main thread, the only one its signal handlers run on.
unsigned long mainThreadIdent = 0;

// The exception that stopped a call when it came from Python (the SIGINT handler's
// KeyboardInterrupt, or whatever a handler of the user's raised), held under the
// interpreter's lock until the call's CallInterrupted reaches the bindings.
PyObject* interruption = nullptr;

void holdInterruption(PyObject* raised)
{
  PyObject* previous = interruption;
  interruption = raised;
  Py_XDECREF(previous);
}

// Under the interpreter's lock: an exception that is not an Exception (KeyboardInterrupt,
// SystemExit) stops the call as an interruption; the display or a callback that meets
// one must not treat it as its own failure, nor let the library's handlers of failures
// turn it into a message.
[[noreturn]] void rethrowStopping(py::error_already_set& e)
{
  if (e.matches(PyExc_Exception))
    throw;
  e.restore();
  holdInterruption(PyErr_GetRaisedException());
  throw CallInterrupted();
}

// The main thread as the library's workers name their caller
// (OmpExceptionCatcher::callerOfThisThread).
std::atomic<std::thread::id> mainThreadId{};

// The interpreter runs its signal handlers only on its main thread, and a call of
// that thread in a parallel loop may wait on the other threads for a long time (a
// tree of a minute) without asking. While such a call runs, a handler of the
// library's own marks that SIGINT came, and then runs the interpreter's, so that the
// workers of that call see it at their next step and end the loop; the interpreter's
// handler then raises on the main thread as ever.
std::atomic<bool> interruptedDuringCall{false};
struct sigaction interpreterSigint;
// The main thread's long calls under way (nested through callbacks), under its lock.
int watchedCalls = 0;
bool watching = false;

void markInterrupt(int sig, siginfo_t* info, void* context)
{
  interruptedDuringCall.store(true);
  if ((interpreterSigint.sa_flags & SA_SIGINFO) != 0)
    interpreterSigint.sa_sigaction(sig, info, context);
  else
    interpreterSigint.sa_handler(sig);
}

bool isHandlerFunction(const struct sigaction& a)
{
  if ((a.sa_flags & SA_SIGINFO) != 0)
    return a.sa_sigaction != nullptr && a.sa_sigaction != markInterrupt;
  return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

// Under the interpreter's lock, on the main thread, as a long call starts.
void watchInterrupts()
{
  if (watchedCalls++ > 0)
    return;
  interruptedDuringCall.store(false);
  mainThreadId.store(std::this_thread::get_id());
  struct sigaction current = {};
  // Ignored or left to the system (which ends the process): nothing to relay.
  if (sigaction(SIGINT, nullptr, &current) != 0 || !isHandlerFunction(current))
    return;
  interpreterSigint = current;
  struct sigaction own = current;
  own.sa_flags |= SA_SIGINFO;
  own.sa_sigaction = markInterrupt;
  watching = sigaction(SIGINT, &own, nullptr) == 0;
}

// Under the interpreter's lock, on the main thread, as a long call ends.
void unwatchInterrupts()
{
  if (--watchedCalls > 0 || !watching)
    return;
  watching = false;
  struct sigaction current = {};
  // A handler that the caller set meanwhile (signal.signal in a callback) stays.
  if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
      current.sa_sigaction == markInterrupt)
    sigaction(SIGINT, &interpreterSigint, nullptr);
}

// Signals reach Python only when something on its main thread asks for them; a call
// running in the library asks here, between its steps. The workers of a call of the
// main thread stop once its SIGINT came, and stay stopped until the interruption is
// raised: the main thread that sees the signal first must not take it from a worker
// in the middle of a tree of its own, which would then run that tree to its end.
bool pythonAskedToStop()
{
  if (PyThread_get_thread_ident() != mainThreadIdent) {
    return interruptedDuringCall.load(std::memory_order_relaxed) &&
           OmpExceptionCatcher::callerOfThisThread() == mainThreadId.load();
  }
  if (!mayCallPython())
    return false;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0)
    return false;
  interruptedDuringCall.store(true);
  holdInterruption(PyErr_GetRaisedException());
  return true;
}

// The interruption that a CallInterrupted stands for, as the exception to raise: the
// one held, else the one that the interpreter's handler raises for a signal that the
// workers saw first, else a KeyboardInterrupt. What the call left behind goes into
// it: as its text when it has none, else as a note.
PyObject* interruptionToRaise(const CallInterrupted& e)
{
  interruptedDuringCall.store(false);
  PyObject* raised = interruption;
  interruption = nullptr;
  if (raised == nullptr && PyErr_CheckSignals() != 0)
    raised = PyErr_GetRaisedException();
  if (raised == nullptr)
    raised = PyObject_CallNoArgs(PyExc_KeyboardInterrupt);
  if (raised == nullptr || e.outcome().empty())
    return raised;
  py::object ex = py::reinterpret_borrow<py::object>(raised);
  try {
    if (py::len(ex.attr("args")) == 0)
      ex.attr("args") = py::make_tuple(e.outcome());
    else
      ex.attr("add_note")(e.outcome());
  } catch (py::error_already_set&) {
    // The interruption itself matters more than its words.
  }
  return raised;
}

void startTicker();

// The one-line display of long calls on a terminal.
class TerminalDisplay
{
public:
  void show(const ProgressReport& r)
  {
    const auto now = std::chrono::steady_clock::now();
    if (r.depth == 0) {
      if (r.done == 0) {
        finish();
        start = now;
        inner.reset();
        checkedTerminal = false;
        active = true;
      }
      outer = r;
    } else if (r.depth == 1 && outer.has_value()) {
      inner = r;
    } else {
      return;
    }
    estimate(now);
    // A call whose next report comes late is drawn by the ticker meanwhile.
    startTicker();
    if (!shown && std::chrono::duration<double>(now - start).count() < delaySeconds)
      return;
    if (!checkedTerminal) {
      checkedTerminal = true;
      onTerminal = stderrIsTerminal();
    }
    if (!onTerminal)
      return;
    draw(now);
    if (r.depth == 0 && r.total > 0 && r.done >= r.total)
      finish();
  }

  /// Draws the line of the call under way with its time so far, when it is due and no
  /// report came to draw it: a call whose first step takes long (a tree's comparison of
  /// many seconds) shows after the delay all the same.
  void tick()
  {
    if (!active || !outer.has_value())
      return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed < delaySeconds)
      return;
    if (!checkedTerminal) {
      checkedTerminal = true;
      onTerminal = stderrIsTerminal();
    }
    if (!onTerminal)
      return;
    draw(std::chrono::steady_clock::now());
  }

  /// Ends the line of a call shown so far.
  void finish()
  {
    active = false;
    if (!shown)
      return;
    shown = false;
    if (!bar.is_none()) {
      py::object b = bar;
      bar = py::none();
      b.attr("close")();
      return;
    }
    writeToStderr("\n");
    lastLength = 0;
  }

  bool on = true;
  double delaySeconds = 2;

private:
  static bool stderrIsTerminal()
  {
    try {
      py::object err = py::module_::import("sys").attr("stderr");
      return !err.is_none() && py::bool_(err.attr("isatty")());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception))
        throw;
      return false;
    }
  }

  static void writeToStderr(const std::string& text)
  {
    py::object err = py::module_::import("sys").attr("stderr");
    err.attr("write")(text);
    err.attr("flush")();
  }

  std::string innerText() const
  {
    if (!inner.has_value())
      return "";
    return inner->unit + " " + std::to_string(inner->done) + "/" + std::to_string(inner->total);
  }

  // The seconds the whole call has left as of now, from its last reports: those of the
  // batch under way (its steps' estimate) and of the batches after it (the mean time of
  // a batch so far, or of this one). 0 when nothing tells yet.
  void estimate(std::chrono::steady_clock::time_point now)
  {
    estimated = outer->remainingSeconds;
    estimatedAt = now;
    if (!inner.has_value() || inner->remainingSeconds <= 0 || outer->total <= 0)
      return;
    const double batch = outer->done > 0 ? outer->elapsedSeconds / static_cast<double>(outer->done)
                                         : inner->elapsedSeconds + inner->remainingSeconds;
    const double after = static_cast<double>(std::max<int64_t>(outer->total - outer->done - 1, 0));
    estimated = inner->remainingSeconds + after * batch;
  }

  // "about 12 s left" as of now, or "" when not known.
  std::string remainingText(std::chrono::steady_clock::time_point now) const
  {
    if (!(estimated > 0))
      return "";
    const double left =
        std::max(0.0, estimated - std::chrono::duration<double>(now - estimatedAt).count());
    return "about " + std::to_string(static_cast<int64_t>(std::lround(left))) + " s left";
  }

  // Draws the line of the call under way with its time so far and, when known, the time
  // it has left, both as of now: the reports of the steps inside a batch carry neither
  // for the whole call.
  void draw(std::chrono::steady_clock::time_point now)
  {
    const ProgressReport& r = *outer;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const std::string left = remainingText(now);
    if (!triedTqdm) {
      triedTqdm = true;
      try {
        tqdm = py::module_::import("tqdm").attr("tqdm");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
          // Asked again at the next report, the Ctrl-C having gone to the caller.
          triedTqdm = false;
          throw;
        }
        tqdm = py::none();
      }
    }
    if (!tqdm.is_none()) {
      if (!shown) {
        bar = tqdm(py::arg("total") = r.total > 0 ? py::object(py::int_(r.total)) : py::none(),
                   py::arg("desc") = r.task, py::arg("unit") = " " + r.unit,
                   py::arg("leave") = true);
        // The bar appears after the delay, or at the first report after it; its clock,
        // and so its rate, counts from the call's start.
        const double late =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bar.attr("start_t") = py::float_(py::cast<double>(bar.attr("start_t")) - late);
      }
      shown = true;
      bar.attr("n") = r.done;
      const std::string in = innerText();
      bar.attr("set_postfix_str")(in + (in.empty() || left.empty() ? "" : ", ") + left,
                                  py::arg("refresh") = false);
      bar.attr("refresh")();
      return;
    }
    shown = true;
    std::string line = r.task + ": " + std::to_string(r.done) +
                       (r.total > 0 ? "/" + std::to_string(r.total) : "") + " " + r.unit;
    const std::string in = innerText();
    if (!in.empty())
      line += " (" + in + ")";
    line += ", " + std::to_string(static_cast<int64_t>(std::lround(elapsed))) + " s";
    if (!left.empty())
      line += ", " + left;
    const size_t length = line.size();
    if (length < lastLength)
      line += std::string(lastLength - length, ' ');
    lastLength = length;
    writeToStderr("\r" + line);
  }

  std::optional<ProgressReport> outer;
  std::optional<ProgressReport> inner;
  std::chrono::steady_clock::time_point start;
  double estimated = 0;
  std::chrono::steady_clock::time_point estimatedAt;
  // A call's line is due until it finishes.
  bool active = false;
  bool shown = false;
  bool checkedTerminal = false;
  bool onTerminal = false;
  bool triedTqdm = false;
  py::object tqdm = py::none();
  py::object bar = py::none();
  size_t lastLength = 0;
};

TerminalDisplay& display();

// The thread that redraws the display between reports, once it has been shown on a
// terminal; stopped and joined as the interpreter exits.
std::atomic<bool> tickerStop{false};
std::thread* ticker = nullptr;
// The process that started the ticker: a child forked from it has no such thread, and
// starts one of its own rather than join one it does not have.
pid_t tickerProcess = 0;

void tickUntilStopped()
{
  while (!tickerStop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (tickerStop.load() || longCallsInFlight.load() == 0 || !Py_IsInitialized() ||
        interpreterFinalizing())
      continue;
    PyGILState_STATE state = PyGILState_Ensure();
    try {
      if (!tickerStop.load())
        display().tick();
    } catch (py::error_already_set&) {
      // Drawing failed (a closed stream): the next report draws again or says why.
    } catch (...) {
    }
    PyGILState_Release(state);
  }
}

void startTicker()
{
  if ((ticker == nullptr || tickerProcess != getpid()) && !tickerStop.load()) {
    // Where no thread can start (a tight address-space limit), the display goes on
    // without it, drawn at each report; the call's own work decides whether it fits.
    try {
      ticker = new std::thread(tickUntilStopped);
    } catch (const std::system_error&) {
      ticker = nullptr;
      return;
    }
    tickerProcess = getpid();
  }
}

// Owned for the life of the process, like the callables below: the interpreter may be
// gone before static destructors run.
TerminalDisplay& display()
{
  static TerminalDisplay* d = new TerminalDisplay();
  return *d;
}

void showOnTerminal(const ProgressReport& r)
{
  if (!mayCallPython() || longCallsStopped())
    return;
  py::gil_scoped_acquire gil;
  try {
    display().show(r);
  } catch (py::error_already_set& e) {
    rethrowStopping(e);
  }
}

// A callable that cannot take the one report would fail at the next long call, far from
// where it was given: it is refused here, by its signature. One whose signature Python
// cannot tell (some built-ins) is taken as it is.
void refuseUnlessTakesOneArgument(const py::object& callback)
{
  py::object signature;
  try {
    signature = py::module_::import("inspect").attr("signature")(callback);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
      throw;
    return;
  }
  try {
    signature.attr("bind")(py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError))
      throw;
    const std::string name =
        py::str(py::getattr(callback, "__qualname__", py::type::of(callback).attr("__name__")));
    throw py::type_error("set_progress_callback takes a callable of one argument, the "
                         "ProgressReport (lambda report: ...); " + name +
                         std::string(py::str(signature)) + " cannot be called with one");
  }
}

// The callable given to set_progress_callback, if any.
ProgressCallback& userCallback()
{
  static ProgressCallback* callback = new ProgressCallback();
  return *callback;
}

// Makes the library report to the user's callable, else to the display when on.
void installCallback()
{
  ProgressCallback callback = userCallback();
  if (!callback && display().on)
    callback = showOnTerminal;
  // The callable replaced here is let go of as this call returns.
  setProgressCallback(std::move(callback));
}

// At the interpreter's exit, before it winds down: the calls still running without its
// lock in other threads (daemon threads) stop at their next progress step and are
// waited for, so that none of them wakes up in an interpreter that is gone.
void stopLongCallsAtExit()
{
  stopLongCalls(true);
  tickerStop.store(true);
  {
    py::gil_scoped_release release;
    while (longCallsInFlight.load() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ticker != nullptr && tickerProcess == getpid())
      ticker->join();
  }
  display().finish();
  userCallback() = nullptr;
  setProgressCallback(nullptr);
}

} // namespace

ProgressStep::ProgressStep(bool on, const std::string& what)
    : on(on), what(what), start(std::chrono::steady_clock::now())
{
  if (on)
    writeProgressLine(what + " ...");
}

ProgressStep::~ProgressStep()
{
  if (!on || finished)
    return;
  // Reached by an exception; printing must not replace it with another.
  try {
    writeProgressLine(what + ": failed");
  } catch (...) {
  }
}

void ProgressStep::done(const std::string& detail)
{
  if (!on || finished)
    return;
  finished = true;
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  writeProgressLine(what + ": done" + (detail.empty() ? "" : ", " + detail) + " in " +
                    NorvantaTimer::getDurationAsString(micros, true));
}

bool initIsVerbose(const HeConfigRequirement& req)
{
  return req.bootstrappable && req.bootstrapConfig.has_value() &&
         req.bootstrapConfig->verbose > VERBOSITY_NONE;
}

void initWithProgress(const HeConfigRequirement& req, const std::function<void()>& init)
{
  // The context's init reports its steps itself; this adds the lines of verbose runs.
  ProgressStep step(initIsVerbose(req),
                    "Initialising the context: keys, bootstrapping keys and bootstrap transforms");
  init();
  step.done();
}

int64_t saveWithProgress(bool verbose, const std::string& fileName,
                         const std::function<int64_t()>& save)
{
  // A refused path is refused before any line names it.
  FileUtils::checkPath(fileName);
  ProgressTracker progress("HeContext::saveToFile", "steps", 1);
  ProgressStep step(verbose, "Saving the context to " + fileName);
  int64_t bytes = save();
  step.done(std::to_string(bytes) + " bytes");
  progress.step();
  return bytes;
}

LongCall::LongCall()
{
  if (longCallsStopped())
    throw LongCallsStopped();
  ++longCallsInFlight;
  if (PyThread_get_thread_ident() == mainThreadIdent) {
    watchInterrupts();
    watched = true;
  }
  try {
    release.emplace();
  } catch (...) {
    if (watched)
      unwatchInterrupts();
    --longCallsInFlight;
    throw;
  }
  std::lock_guard<std::mutex> lock(releasedMutex);
  releasedCallers().insert(std::this_thread::get_id());
}

LongCall::~LongCall() noexcept(false)
{
  {
    std::lock_guard<std::mutex> lock(releasedMutex);
    releasedCallers().erase(releasedCallers().find(std::this_thread::get_id()));
  }
  release.reset();
  if (watched)
    unwatchInterrupts();
  --longCallsInFlight;
  // A call whose total was not known (compile) ends its line here.
  try {
    display().finish();
  } catch (py::error_already_set& e) {
    // A Ctrl-C that arrives as the line ends belongs to the caller.
    if (!e.matches(PyExc_Exception) && std::uncaught_exceptions() == 0)
      throw;
  }
  // An exception on its way out keeps the warnings for the next call; throwing here
  // would end the process.
  if (std::uncaught_exceptions() == 0)
    flushWarnings();
}

} // namespace norvanta::python

namespace norvanta::python {

void bindProgressCallback(py::module_& m)
{
  setProgressLineWriter(writeLineToPython);
  mainThreadIdent =
      py::cast<unsigned long>(py::module_::import("threading").attr("main_thread")().attr("ident"));
  setInterruptCheck(pythonAskedToStop);
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const CallInterrupted& e) {
      if (PyObject* raised = interruptionToRaise(e))
        PyErr_SetRaisedException(raised);
    }
  });
  const char* env = std::getenv("NORVANTA_PROGRESS_DISPLAY");
  display().on = env == nullptr || std::string(env) != "0";
  installCallback();
  py::module_::import("atexit").attr("register")(py::cpp_function(stopLongCallsAtExit));

  py::class_<ProgressReport>(m, "ProgressReport",
                             "How far a long call has come: task, unit, done of total, elapsed "
                             "seconds, the estimated seconds remaining and the depth.")
      .def_readonly("task", &ProgressReport::task,
                    "The call, as Python names it: 'LogisticRegression.fit'."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def_readonly("unit", &ProgressReport::unit,
                    "What it counts: 'batches', 'steps', 'layers', 'profiles', 'statistics' "
                    "or 'nodes' (the comparisons and leaves of trees, or a circuit's nodes)."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def_readonly("done", &ProgressReport::done, "Steps done."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def_readonly("total", &ProgressReport::total,
                    "Steps in all; 0 when the call cannot tell in advance (the profiles that "
                    "HeModel.compile tries)."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def_readonly("elapsed", &ProgressReport::elapsedSeconds, "Seconds since the call began."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def_readonly("remaining", &ProgressReport::remainingSeconds,
                    "Seconds left, estimated from the steps done (0 before the first ends, and "
                    "when the total is not known)."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def_readonly("depth", &ProgressReport::depth,
                    "0 for the call's own steps (the batches of a predict), 1 for the steps "
                    "within one of them (the nodes of a batch's trees, or its layers)."
                    "\n\n:raises AttributeError: when set: a report is read only.")
      .def("__repr__", [](const ProgressReport& r) {
        return r.task + ": " + std::to_string(r.done) + " of " + std::to_string(r.total) + " " +
               r.unit;
      });
  m.def(
      "set_progress_callback",
      // Typed by the call it makes, so that a type checker refuses a callable of another
      // arity; the checks below say the same to a caller no type checker read.
      [](py::typing::Optional<py::typing::Callable<py::object(const ProgressReport&)>> given) {
        py::object callback = std::move(given);
        if (callback.is_none()) {
          userCallback() = nullptr;
          installCallback();
          return;
        }
        if (!PyCallable_Check(callback.ptr()))
          throw py::type_error("set_progress_callback takes a callable or None, not " +
                               std::string(py::str(py::type::of(callback).attr("__name__"))));
        refuseUnlessTakesOneArgument(callback);
        std::shared_ptr<PyObject> held = holdCallable(std::move(callback));
        userCallback() = [held](const ProgressReport& report) {
          // A worker of a call that holds the interpreter's lock leaves its report to
          // the call's own thread.
          if (!mayCallPython())
            return;
          py::gil_scoped_acquire gil;
          try {
            py::handle(held.get())(report);
          } catch (py::error_already_set& e) {
            rethrowStopping(e);
          }
        };
        installCallback();
      },
      py::arg("callback"),
      "Sets the callable that long calls report their progress to, between their steps: "
      "HeModel.compile over the profiles it tries (unit 'profiles', total 0: not known in "
      "advance), the initialisation of a bootstrappable context, ModelIoEncoder.encode_encrypt "
      "over its batches, encrypted predict over the batches of an EncryptedData and, within a "
      "batch, over the nodes of its trees (each comparison and each tree's leaves as they end, "
      "unit 'nodes') or the layers of the model (depth 1), encrypted fit over its steps (epochs "
      "times batches), statistics and circuit "
      "runs. The trial runs inside HeModel.compile do not report as predictions. It receives a "
      "ProgressReport, first with done 0, last with done equal to total.\n\n"
      "An exception the callable raises stops the call with that exception, as a cancel button "
      "would; the model, context and data stay as they were before the call and can be used "
      "again. None turns the reports off (and gives the terminal display back). A callable "
      "replaced or turned off is let go of. To log them: "
      "set_progress_callback(lambda r: logging.getLogger('norvanta').info('%r', r)).\n\n"
      ":raises TypeError: when callback is neither callable nor None, or its signature "
      "does not take one argument.");
  m.def(
      "set_progress_display",
      [](bool on, double delay) {
        if (delay < 0 || !std::isfinite(delay))
          throw py::value_error("set_progress_display takes a delay of 0 seconds or more");
        display().on = on;
        display().delaySeconds = delay;
        if (!on) {
          py::gil_scoped_acquire gil;
          display().finish();
        }
        installCallback();
      },
      py::arg("on"), py::arg("delay") = 2.0,
      "Turns the terminal display of long calls on or off. When on, and no callback is set "
      "with set_progress_callback, a call that runs longer than delay seconds shows one line "
      "on stderr with its progress when stderr is a terminal: a tqdm bar if tqdm is installed, "
      "else a plain line. On by default; the environment variable "
      "NORVANTA_PROGRESS_DISPLAY=0 turns it off from the start.\n\n"
      ":raises ValueError: when delay is negative, infinite or NaN.\n"
      ":raises TypeError: when on is not a bool, a number or None, or delay not a number.");
}

} // namespace norvanta::python
