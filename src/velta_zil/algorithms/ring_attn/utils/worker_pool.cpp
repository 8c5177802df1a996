// DistributedServer: runs one pipeline on all local GPUs at once, one worker
// process of the interpreter per device. Every worker joins one process group,
// moves its own copy of the pipeline to its GPU and has it klasted there (which
// applies the ring distributer); every call of the server becomes one task per
// rank and the result of rank 0 comes back.
//
// Each rank has its own single-process pool, so the task of rank k always runs
// in the worker that joined the group as rank k: device, seed and "rank 0's
// result" agree, every worker runs its own clean-up, and a pool made after
// `destroy` (or after other child processes) numbers its ranks from 0 again.
//
// The pools are the interpreter's process-pool executors because they watch
// their worker: when it dies, its tasks fail at once and no replacement is
// started (a replacement could never rejoin the group). A rank that dies makes
// the server stop the other workers, which may be waiting for it in a
// collective, and refuse calls until it is destroyed and started again. A
// call that ends while some of its ranks still run (interrupted, or failed on
// one rank) does the same: its ranks are out of step. A worker that is only
// slow is waited for without limit by a call, and for a bounded time by
// `destroy`.
#include "zilkit.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Serve a pipeline from one worker process per GPU.\n\n"
    "`start` spawns the workers; each joins the process group, moves its copy of the pipeline to its GPU and "
    "klasts it. Calling the server runs the pipeline call on every worker with the keyword `rank` and returns the "
    "result of rank 0. `destroy` cleans the workers up, ends them and the process group, and removes their "
    "rendezvous folder, which holds their cache folder when the configuration names none. `pool` holds one "
    "single-process pool per rank while the server runs.\n\n"
    "A call that ends while some ranks still run it (interrupted, or failed on one rank) stops the workers, which "
    "may wait in a collective for ever; later calls are refused until `destroy` and `start` run again. Workers "
    "end within a second of their program's end, `destroy` or not; a program that exits normally also removes its "
    "rendezvous folder.";

const char* const kNotStarted = "Runner not started. Use start() or context manager.";
const char* const kTooFewGpus = "Distributers require at least 2 GPUs";
const char* const kNoSaving = "Saving a distributed model is not supported at the moment.";
const char* const kAbandoned =
    "A call ended while some of its ranks still ran (interrupted, or failed on another rank); the distributed server "
    "stopped its workers and refuses calls until destroy() and start() run again.";
const char* const kDestroyedDuringCall = "The distributed server was destroyed during the call.";

// `destroy` waits this long for the workers' clean-up; workers still busy then
// (with a call that runs on another thread or was abandoned) are terminated.
constexpr double kCleanupTimeout = 10.0;
// A worker that has not ended this long after its pool was shut down is terminated.
constexpr double kJoinTimeout = 10.0;
// A terminated worker still running after this long is killed.
constexpr double kKillGrace = 5.0;
// A worker checks this often whether the process that started it still runs.
constexpr auto kParentWatchInterval = std::chrono::milliseconds(500);
// When a task fails while other ranks still run, they get this long to finish,
// or to show that the failure came from a rank that died.
constexpr double kSettleTime = 2.0;

PyObject* g_module_dict = nullptr;
handle module_dict() { return g_module_dict; }

object logger(Call& c) { return c.g("velta_logger"); }
object torch_cuda(Call& c) { return get_attr(c.g("torch"), "cuda"); }

// The server's own attribute, None when unset: never the pipeline's, which the
// attribute fallback would answer.
object own_attr(handle self, const char* name) {
    PyObject* value = PyDict_GetItemString(get_attr(self, "__dict__").ptr(), name);
    return value ? nb::borrow(value) : nb::none();
}

// Name of the interface that holds 127.0.0.1 ("lo" on Linux, "lo0" on the
// BSDs); empty when there is none.
std::string loopback_interface() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return {};
    std::string name;
    for (ifaddrs* it = interfaces; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_LOOPBACK)) continue;
        if (ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr) == INADDR_LOOPBACK) {
            name = it->ifa_name;
            break;
        }
    }
    freeifaddrs(interfaces);
    return name;
}

// ---------------------------------------------------------------- main process

object init(Call& c) {
    handle self = c.self();
    set_attr(self, "pipe", c["pipe"]);
    set_attr(self, "pool", nb::none());
    object world_size = get_attr(torch_cuda(c), "device_count")();
    set_attr(self, "world_size", world_size);
    set_attr(self, "klast_config", c["klast_config"]);
    set_attr(self, "device", nb::str("cuda"));
    if (to_ll(world_size) < 2) raise(PyExc_ValueError, kTooFewGpus);
    return nb::none();
}

bool is_loopback(Call& c, handle address) {
    std::string text = str_of(address);
    if (text == "localhost") return true;
    try {
        return truthy(get_attr(get_attr(c.g("ipaddress"), "ip_address")(address), "is_loopback"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

object set_env_vars(Call& c) {
    object environ = get_attr(c.g("os"), "environ");
    if (!contains(environ, KIT_ID("MASTER_ADDR"))) {
        environ["MASTER_ADDR"] = "127.0.0.1";
    } else if (!is_loopback(c, environ["MASTER_ADDR"])) {
        get_attr(logger(c), "warning")(nb::str(
            cat("MASTER_ADDR is set to ", environ["MASTER_ADDR"],
                ", which is not a loopback address; the distributed server keeps it for its workers.")
                .c_str()));
    }
    object socket_mod = c.g("socket");
    object sock = get_attr(socket_mod, "socket")(get_attr(socket_mod, "AF_INET"), get_attr(socket_mod, "SOCK_STREAM"));
    with(c.g("closing")(sock), [&](handle s) -> object {
        // Only this machine's loopback interface: the port is probed, never
        // offered to the network.
        get_attr(s, "bind")(nb::make_tuple("127.0.0.1", 0));
        get_attr(s, "setsockopt")(get_attr(socket_mod, "SOL_SOCKET"), get_attr(socket_mod, "SO_REUSEADDR"), 1);
        object port = get_item(get_attr(s, "getsockname")(), nb::int_(1));
        if (!contains(environ, KIT_ID("MASTER_PORT"))) environ["MASTER_PORT"] = nb::str(str_of(port).c_str());
        return nb::none();
    });
    return nb::none();
}

// The configuration the workers klast with: a copy, since their klast
// copies it anyway (leaving any snapshot out), whose cache folder, when none
// was set, is in the rendezvous folder. A worker would otherwise make one of
// its own that only its normal exit removes, not its death or termination.
object workers_config(Call& c, handle config, handle folder) {
    if (!instance_of(config, c.g("KlastConfig"))) return nb::borrow(config);
    object copy = get_attr(config, "copy")();
    if (is_none(get_attr(copy, "_cache_dir"))) {
        object cache = get_attr(get_attr(c.g("os"), "path"), "join")(folder, "cache");
        get_attr(c.g("os"), "mkdir")(cache);
        set_attr(copy, "cache_dir", cache);
    }
    return copy;
}

object start(Call& c) {
    handle self = c.self();
    if (truthy(get_attr(self, "pool"))) return nb::none();
    set_attr(self, "device", nb::str("cuda"));
    object log = logger(c);
    get_attr(log, "info")("Spawning distributed setup...");
    get_attr(log, "info")("Before terminating the current process, call klasted_model.destroy() for proper cleanup.");
    get_attr(self, "set_env_vars")();
    // The workers meet through a file store in a folder only this user can
    // read: torch's TCP store would listen on every interface and accept any
    // peer.
    object folder = get_attr(c.g("tempfile"), "mkdtemp")("prefix"_a = "velta_zil_ring_");
    set_attr(self, "_rendezvous_dir", folder);
    // A program that ends without `destroy` removes it too, after the pools'
    // shut-down below (exit hooks run last first).
    object remove_folder = c.g("partial")(get_attr(c.g("shutil"), "rmtree"), folder, "ignore_errors"_a = true);
    get_attr(c.g("atexit"), "register")(remove_folder);
    set_attr(self, "_remove_rendezvous", remove_folder);
    object store_path = get_attr(get_attr(c.g("os"), "path"), "join")(folder, "rendezvous");
    object config = workers_config(c, get_attr(self, "klast_config"), folder);
    object ctx = get_attr(c.g("multiprocessing"), "get_context")("spawn");
    object cls = get_attr(self, "__class__");
    object initializer = get_attr(cls, "_static_init_worker");
    object world_size = get_attr(self, "world_size");
    object warm_up = get_attr(c.g("os"), "getpid");
    nb::list pools, workers;
    for (long long rank = 0; rank < to_ll(world_size); ++rank) {
        object pool = c.g("ProcessPoolExecutor")(
            "max_workers"_a = 1, "mp_context"_a = ctx, "initializer"_a = initializer,
            "initargs"_a = nb::make_tuple(world_size, get_attr(self, "pipe"), config, rank,
                                          store_path, get_attr(c.g("os"), "getpid")()));
        // The executor spawns its worker with the first task: a trivial one
        // starts it now, so that it initialises while the caller prepares the
        // first call.
        get_attr(pool, "submit")(warm_up);
        // A server still running at exit shuts its pools down before the
        // interpreter clears its modules, which an executor's own late
        // clean-up does not survive.
        get_attr(c.g("atexit"), "register")(get_attr(pool, "shutdown"));
        pools.append(pool);
        workers.append(get_item(steal(PySequence_List(get_attr(get_attr(pool, "_processes"), "values")().ptr())),
                                nb::int_(0)));
    }
    set_attr(self, "pool", pools);
    set_attr(self, "_workers", workers);  // one process per rank, in rank order
    set_attr(self, "_failure", nb::none());
    return nb::none();
}

// Ends the worker processes: each gets `wait_first` seconds to end by itself,
// then SIGTERM, then SIGKILL after a grace period. Every wait is bounded.
void end_workers(Call& c, handle workers, double wait_first, bool warn) {
    if (wait_first > 0)
        for (handle proc : workers) get_attr(proc, "join")("timeout"_a = wait_first);
    nb::list running;
    for (handle proc : workers) {
        if (!truthy(get_attr(proc, "is_alive")())) continue;
        if (warn)
            get_attr(logger(c), "warning")(
                nb::str(cat("Worker process ", get_attr(proc, "pid"), " did not end; terminating it.").c_str()));
        get_attr(proc, "terminate")();
        running.append(proc);
    }
    for (handle proc : running) get_attr(proc, "join")("timeout"_a = kKillGrace);
    for (handle proc : running) {
        if (!truthy(get_attr(proc, "is_alive")())) continue;
        get_attr(proc, "kill")();
        get_attr(proc, "join")("timeout"_a = kKillGrace);
    }
}

// The exit code of a worker known to have ended. Its executor reaps it on its
// own thread, so the code can show a while after the end does: seconds on a
// busy machine, where a dying process's teardown and that thread wait for CPU.
// Only a failing call waits here.
object exit_code(handle proc) {
    object code = nb::none();
    for (int i = 0; i < 300 && is_none(code); ++i) {
        get_attr(proc, "join")("timeout"_a = 0.1);
        code = get_attr(proc, "exitcode");
    }
    return code;
}

// True while `pools` are the server's: no `destroy` has begun since a call
// read them.
bool serving(handle self, handle pools) { return get_attr(self, "pool").is(pools); }

// A worker has died: names every dead rank with its exit code, stops the
// other workers (they may wait for it in a collective for ever), keeps the
// failure so that later calls report it, and raises it.
[[noreturn]] void fail_after_death(Call& c, handle self, handle pools, handle workers,
                                   const std::vector<bool>& seen_dead) {
    // `destroy` on another thread ended the workers; it also ends the rest.
    if (!serving(self, pools)) raise(PyExc_RuntimeError, kDestroyedDuringCall);
    std::vector<long long> dead;
    long long rank = 0;
    for (handle proc : workers) {
        if ((rank < (long long)seen_dead.size() && seen_dead[rank]) || !is_none(get_attr(proc, "exitcode")))
            dead.push_back(rank);
        ++rank;
    }
    std::string text;
    for (long long r : dead) {
        object code = exit_code(get_item(workers, nb::int_(r)));
        text += cat(text.empty() ? "The worker of rank " : " and the worker of rank ", r, " ended");
        if (!is_none(code)) text += cat(" with exit code ", code);
    }
    text += "; the distributed server stopped its other workers and refuses calls until destroy() and start() run "
            "again.";
    end_workers(c, workers, 0.0, false);
    set_attr(self, "_failure", nb::str(text.c_str()));
    get_attr(logger(c), "error")(nb::str(text.c_str()));
    raise(PyExc_RuntimeError, text);
}

// A call ends while some of its tasks still run: the ranks are out of step
// (some may wait in a collective that the others never join), so the workers
// are stopped and later calls refused.
void stop_abandoned(Call& c, handle self, handle pools, handle workers, handle futures) {
    if (!serving(self, pools) || !is_none(own_attr(self, "_failure"))) return;
    bool running = false;
    for (handle future : futures) running = running || !truthy(get_attr(future, "done")());
    if (!running) return;
    set_attr(self, "_failure", nb::str(kAbandoned));
    end_workers(c, workers, 0.0, false);
}

// Runs `fn(item_of_rank)` in every rank's worker and returns the results in
// rank order once all have finished. A task's error is raised (the lowest
// rank's first); a dead worker fails the call as `fail_after_death` says, one
// that leaves tasks running as `stop_abandoned` says.
nb::list run_on_every_rank(Call& c, handle self, handle fn, const std::function<object(long long)>& item) {
    // Read once: a `destroy` on another thread replaces them.
    object pools = get_attr(self, "pool");
    object workers = own_attr(self, "_workers");
    handle broken = c.g("BrokenProcessPool");
    std::vector<bool> seen_dead(length(pools), false);
    nb::list futures;
    bool failed = false;
    try {
        long long rank = 0;
        for (handle pool : pools) {
            try {
                futures.append(get_attr(pool, "submit")(fn, item(rank)));
            } catch (nb::python_error& e) {
                if (!e.matches(broken)) throw;
                seen_dead[rank] = true;
                fail_after_death(c, self, pools, workers, seen_dead);
            }
            ++rank;
        }
        object module = c.g("futures");
        object wait = get_attr(module, "wait");
        // No time limit: a rank may run long. A task fails at once when its
        // worker dies.
        object pending = steal(PySet_New(futures.ptr()));
        while (!failed && length(pending) > 0) {
            auto [done, rest] = unpack_pair(wait(pending, "return_when"_a = get_attr(module, "FIRST_EXCEPTION")));
            pending = rest;
            for (handle future : done) failed = failed || !is_none(get_attr(future, "exception")());
        }
        // The other ranks may wait for the failed one in a collective, or the
        // failure may be the echo of a rank that died: they get a moment to end.
        if (failed && length(pending) > 0) wait(pending, "timeout"_a = kSettleTime);
    } catch (nb::python_error&) {
        // Interrupted (KeyboardInterrupt) while the ranks run.
        stop_abandoned(c, self, pools, workers, futures);
        throw;
    }
    bool died = false;
    long long rank = 0;
    for (handle future : futures) {
        if (truthy(get_attr(future, "done")()) && instance_of(get_attr(future, "exception")(), broken))
            died = seen_dead[rank] = true;
        ++rank;
    }
    for (handle proc : workers) died = died || !is_none(get_attr(proc, "exitcode"));
    if (died) fail_after_death(c, self, pools, workers, seen_dead);
    stop_abandoned(c, self, pools, workers, futures);
    nb::list results;
    for (handle future : futures)
        if (!failed || truthy(get_attr(future, "done")())) results.append(get_attr(future, "result")());
    return results;
}

object call(Call& c) {
    handle self = c.self();
    object pools = get_attr(self, "pool");
    if (!truthy(pools)) raise(PyExc_RuntimeError, kNotStarted);
    object failure = own_attr(self, "_failure");
    if (!is_none(failure)) raise(PyExc_RuntimeError, str_of(failure));
    object args = c.varargs();
    object kwargs = c.varkw();
    object process = get_attr(get_attr(self, "__class__"), "_static_process_task");
    nb::list results =
        run_on_every_rank(c, self, process, [&](long long rank) { return nb::make_tuple(rank, args, kwargs); });
    return results[0];
}

// Has every worker release its pipeline, waiting `kCleanupTimeout` at most:
// true when all did. A worker busy with a call, or one that has ended, fails it.
bool clean_up_workers(Call& c, handle self, handle pools) {
    object cleanup = get_attr(get_attr(self, "__class__"), "_static_cleanup_worker");
    nb::list futures;
    long long rank = 0;
    try {
        for (handle pool : pools) futures.append(get_attr(pool, "submit")(cleanup, rank++));
    } catch (nb::python_error& e) {
        // A broken pool, or one shut down at exit already.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    auto [done, pending] = unpack_pair(get_attr(c.g("futures"), "wait")(futures, "timeout"_a = kCleanupTimeout));
    if (length(pending) > 0) {
        get_attr(logger(c), "warning")(nb::str(
            cat("The workers' clean-up did not finish within ", (long long)kCleanupTimeout, " seconds; ending them.")
                .c_str()));
        return false;
    }
    for (handle future : done)
        if (!is_none(get_attr(future, "exception")())) return false;
    return true;
}

// Shuts the pools down, ends their workers (at once unless they cleaned up)
// and removes the rendezvous folder.
void end_pools(Call& c, handle pools, handle workers, handle remove_folder, bool cleaned) {
    object atexit = c.g("atexit");
    for (handle pool : pools) {
        get_attr(pool, "shutdown")("wait"_a = false, "cancel_futures"_a = true);
        get_attr(atexit, "unregister")(get_attr(pool, "shutdown"));
    }
    if (!is_none(workers)) end_workers(c, workers, cleaned ? kJoinTimeout : 0.0, cleaned);
    if (!is_none(remove_folder)) {
        remove_folder();
        get_attr(atexit, "unregister")(remove_folder);
    }
}

object destroy(Call& c) {
    handle self = c.self();
    object pools = get_attr(self, "pool");
    if (truthy(pools)) {
        get_attr(logger(c), "info")("Triggering cleanup on all workers...");
        object workers = own_attr(self, "_workers");
        object remove_folder = own_attr(self, "_remove_rendezvous");
        // A recorded failure means the workers were stopped already.
        bool stopped = !is_none(own_attr(self, "_failure"));
        // Destroyed from here on: a call still waiting on another thread
        // fails once its workers end.
        set_attr(self, "device", nb::str("cpu"));
        set_attr(self, "pool", nb::none());
        set_attr(self, "_workers", nb::none());
        set_attr(self, "_failure", nb::none());
        bool cleaned = false;
        try {
            cleaned = !stopped && clean_up_workers(c, self, pools);
        } catch (nb::python_error&) {
            end_pools(c, pools, workers, remove_folder, false);  // interrupted: the workers end all the same
            throw;
        }
        end_pools(c, pools, workers, remove_folder, cleaned);
    }
    object dist = c.g("dist");
    if (truthy(get_attr(dist, "is_initialized")())) get_attr(dist, "destroy_process_group")();
    return nb::none();
}

// A method of the pipeline read through the server: it hands the server back
// where the pipeline's own hands back the pipeline, so `server =
// server.to(device)` goes on running calls on the workers.
object call_pipeline_method(Call& c) {
    object result = call_obj(c.g(KIT_ID("method")), c.varargs(), c.varkw());
    if (result.is(c.g(KIT_ID("pipe")))) return nb::borrow(c.self());
    return result;
}

object getattr_fallback(Call& c) {
    handle self = c.self();
    handle attr = c["attr"];
    // Read the instance dict directly: a server being copied or unpickled has
    // no `pipe` yet, and looking it up here would recurse.
    object state = get_attr(self, "__dict__");
    if (str_of(attr) == "device") {
        object pool = contains(state, KIT_ID("pool")) ? object(state["pool"]) : object(nb::none());
        return nb::str(truthy(pool) ? "cuda" : "cpu");
    }
    if (!contains(state, KIT_ID("pipe")))
        raise(PyExc_AttributeError, cat("'", class_name(self), "' object has no attribute '", attr, "'"));
    object pipe = state["pipe"];
    object value = get_attr(pipe, attr);
    if (!PyMethod_Check(value.ptr()) || PyMethod_GET_SELF(value.ptr()) != pipe.ptr()) return value;
    // Bound to the server, as the pipeline's method is to the pipeline, so a
    // model wrapper around the server keeps itself through it in turn.
    nb::dict globals;
    globals["__name__"] = c.g(KIT_ID("__name__"));
    globals["method"] = value;
    globals["pipe"] = pipe;
    object fn = make_function("method", "DistributedServer.__getattr__.<locals>.method", "self, *args, **kwargs",
                              call_pipeline_method, globals);
    fn = c.g("wraps")(handle(PyMethod_GET_FUNCTION(value.ptr())))(fn);
    return c.g("MethodType")(fn, self);
}

object save_pretrained(Call& c) {
    as_str(c["path"], "path");
    raise(PyExc_NotImplementedError, kNoSaving);
}

// ---------------------------------------------------------------- workers

// Ends this worker once the process that started it has ended (a SIGKILL from
// the OOM killer, or a SIGTERM, leaves that process no time to end its
// workers): the worker then has another parent, which the first check also
// sees when the program ended before the watch began. A watch rather than
// PR_SET_PDEATHSIG, which fires when the thread that spawned the worker ends,
// and `start` may run on a thread that ends long before the program.
void watch_parent(pid_t parent) {
    std::thread([parent] {
        while (getppid() == parent) std::this_thread::sleep_for(kParentWatchInterval);
        kill(getpid(), SIGKILL);
    }).detach();
}

object init_worker(Call& c) {
    handle world_size = c["world_size"];
    handle rank = c["rank"];
    watch_parent((pid_t)to_ll(c["parent_pid"]));
    // Ctrl-C in a terminal reaches the whole process group, the workers too:
    // the program that started them decides what it ends (a call it abandons
    // stops the workers), so an interrupt at its prompt leaves them serving.
    object signal_mod = c.g("signal");
    get_attr(signal_mod, "signal")(get_attr(signal_mod, "SIGINT"), get_attr(signal_mod, "SIG_IGN"));
    try {
        // The collectives' own sockets bind to the interface these name, else
        // to the address the host name resolves to, which may face the
        // network: the workers all run on this machine.
        std::string loopback = loopback_interface();
        object environ = get_attr(c.g("os"), "environ");
        if (loopback.empty())
            get_attr(c.g("velta_logger"), "warning")(
                "No loopback interface found: the workers' collective sockets bind to the address of the host name.");
        else
            for (const char* name : {"GLOO_SOCKET_IFNAME", "NCCL_SOCKET_IFNAME"})
                get_attr(environ, "setdefault")(name, loopback.c_str());
        object dist = c.g("dist");
        object store = get_attr(dist, "FileStore")(c["store_path"], world_size);
        get_attr(dist, "init_process_group")("backend"_a = "nccl", "world_size"_a = world_size, "rank"_a = rank,
                                             "store"_a = store);
        get_attr(torch_cuda(c), "set_device")(rank);
        object gpu_pipe = get_attr(c["pipe"], "to")(nb::str(cat("cuda:", rank).c_str()));
        set_attr(gpu_pipe, "klasted", Py_True);
        object klast = import_from("velta_zil", "klast");
        PyDict_SetItemString(g_module_dict, "global_pipe", klast(gpu_pipe, c["klast_config"]).ptr());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A failing initializer would make the pool respawn the worker for
        // ever; the failure is kept and raised by this worker's first task.
        object text = nb::str(cat("Worker of rank ", rank, " failed to start: ", e.value()).c_str());
        get_attr(c.g("velta_logger"), "error")(text);
        PyDict_SetItemString(g_module_dict, "_init_error", text.ptr());
    }
    return nb::none();
}

object process_task(Call& c) {
    object init_error = c.g("_init_error");
    if (!is_none(init_error)) raise(PyExc_RuntimeError, str_of(init_error));
    object task = nb::borrow(c["task_data"]);
    object items = steal(PySequence_Tuple(task.ptr()));
    if (length(items) != 3)
        raise(PyExc_ValueError, length(items) > 3 ? "too many values to unpack (expected 3)"
                                                  : cat("not enough values to unpack (expected 3, got ",
                                                        (long long)length(items), ")"));
    object rank = items[0], args = items[1], kwargs = items[2];
    object own = get_attr(c.g("dist"), "get_rank")();
    if (!compare(rank, own, Py_EQ))
        raise(PyExc_ValueError, cat("The task for rank ", rank, " reached the worker of rank ", own, "."));
    get_attr(torch_cuda(c), "set_device")(rank);
    object pipe = c.g("global_pipe");
    object fn = get_attr(pipe, "__call__");
    nb::dict keywords;
    keywords["rank"] = rank;
    object mapping = nb::borrow((PyObject*)&PyDict_Type)(kwargs);  // dict(kwargs), as **kwargs takes it
    for (auto item : nb::borrow<nb::dict>(mapping)) {
        if (contains(keywords, item.first))
            raise(PyExc_TypeError, cat(get_attr(fn, "__qualname__", nb::str("__call__")),
                                       "() got multiple values for keyword argument '", item.first, "'"));
        keywords[item.first] = item.second;
    }
    return call_obj(fn, steal(PySequence_Tuple(args.ptr())), keywords);
}

object cleanup_worker(Call& c) {
    object pipe = c.g("global_pipe");
    if (is_none(pipe)) return nb::none();
    object log = c.g("velta_logger");
    try {
        object rank = get_attr(torch_cuda(c), "current_device")();
        get_attr(log, "info")(nb::str(cat("Cleaning up worker on rank ", rank).c_str()));
        get_attr(pipe, "to")("cpu");
        get_attr(pipe, "destroy")();
        c.g("safe_memory_cleanup")();
        get_attr(log, "info")(nb::str(cat("Worker cleanup completed successfully on rank ", rank).c_str()));
        PyDict_SetItemString(g_module_dict, "global_pipe", Py_None);
        return nb::bool_(true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        get_attr(log, "error")(nb::str(cat("Error during worker cleanup: ", e.value()).c_str()));
        return nb::bool_(false);
    }
}

object cleanup_distributed(Call& c) {
    object dist = c.g("dist");
    if (truthy(get_attr(dist, "is_initialized")())) get_attr(dist, "destroy_process_group")();
    return nb::none();
}

}  // namespace

NB_MODULE(worker_pool, m) {
    Module mod(m);
    g_module_dict = mod.dict().ptr();
    mod.import("atexit")
        .import("ipaddress")
        .import("multiprocessing")
        .import("os")
        .import("shutil")
        .import("signal")
        .import("socket")
        .import("tempfile")
        .import("torch")
        .import("torch.distributed", "dist")
        .import("concurrent.futures", "futures")
        .from("concurrent.futures.process", {"BrokenProcessPool", "ProcessPoolExecutor"})
        .from("contextlib", {"closing"})
        .from("functools", {"partial", "wraps"})
        .from("types", {"MethodType"})
        .from("velta.config.klast_config", {"KlastConfig"})
        .from("velta.engine.utils", {"safe_memory_cleanup"})
        .from("velta.logging.logger", {"velta_logger"});
    mod.attr("global_pipe", nb::none());
    mod.attr("_init_error", nb::none());

    mod.def("_cleanup_distributed", "", cleanup_distributed,
            "Destroy this process's default process group when it is initialised (run at interpreter exit).");
    get_attr(mod.get("atexit"), "register")(mod.get("_cleanup_distributed"));

    ClassDef cls(mod, "DistributedServer", {}, kDoc);
    cls.def("__init__", "self, pipe, klast_config", init,
            "Keep the pipeline and the configuration; one worker per CUDA device (at least 2).")
        .def("set_env_vars", "self", set_env_vars,
             "Set MASTER_ADDR (loopback) and MASTER_PORT (a free port) unless the environment has them.")
        .def("start", "self", start, "Spawn the workers, one per rank, unless they run already.")
        .def("__call__", "self, *args, **kwargs", call,
             "Run the pipeline call on every worker and return the result of rank 0. A worker that dies fails the "
             "call, and every later one, with a RuntimeError naming its rank and exit code; a call that ends while "
             "some ranks still run it stops the workers, and later calls fail until destroy() and start().")
        .def("destroy", "self", destroy,
             "Clean every worker up, end the workers and the pool, and destroy the default process group. The "
             "clean-up is waited for 10 seconds at most; workers still busy then, or that do not end, are "
             "terminated, then killed. A call still running on another thread fails.")
        .def("__getattr__", "self, attr", getattr_fallback,
             "`device` reads 'cuda' while the workers run, else 'cpu'; any other name reads the pipeline's. A "
             "method of the pipeline that returns the pipeline returns the server instead.")
        .def("save_pretrained", "self, path: str", save_pretrained, "Saving a distributed model is not supported.")
        .def_static("_static_init_worker", "world_size, pipe, klast_config, rank, store_path, parent_pid",
                    init_worker,
                    "Worker initializer: end this worker when the process `parent_pid` has ended, join the process "
                    "group as `rank` over the loopback interface, move the pipeline to this rank's GPU and klast "
                    "it.")
        .def_static("_static_process_task", "task_data", process_task,
                    "Run one task (rank, positional arguments, keyword arguments) in its rank's worker.")
        .def_static("_static_cleanup_worker", "task_data", cleanup_worker,
                    "Release this worker's pipeline; True on success, False on an error, None when released "
                    "already.");
    cls.build();
}
