/*
 * The concurrency protocol of CamColorSensorManager (src/color_sensor/CamColorSensorManager.cpp)
 * and of the server's callback slots (src/config_server/CamCustomCfgServer.cpp,
 * src/common/HostCode.h), as a Promela model for SPIN. One process per C++ thread: NHOSTS host
 * threads, each running up to NOPS operations chosen freely, and one process per polling thread a
 * start creates. The concurrency map at the top of the manager's source is what this follows.
 *
 * What stands for what:
 *   mtx            m_eventMutex, as the id of its owner; locking it twice on one thread asserts.
 *                  m_stateMutex is a leaf taken only inside steps that are atomic here, so it is
 *                  always free between steps and the fork's prepare handler never waits for it
 *   exitFlag       m_exitEventLoop (atomic)
 *   pollingId      m_pollingThreadId (atomic), a process id or NONE
 *   isRunning, startCount, destructorBegun    the members of those names
 *   thrGen, joinable   m_eventLoopThread: the generation of the thread object it holds (0: null)
 *                  and whether that std::thread is joinable; replacing or destroying a joinable
 *                  one asserts (std::terminate)
 *   waitE, waitS   the waiters of m_eventCond and m_stopDoneCond, one bit per process;
 *                  notify_one clears the bit of one waiter of the scheduler's choice,
 *                  notify_all clears them all
 *   table, tableBefore, entryInProgress   m_camxColorSensorEntry (host h's entry function fills
 *                  slot h in two stores: HALF(h) first, then BIT(h)), m_tableBeforeEntry,
 *                  m_entryInProgress
 *   closing        camcfg::Closing::Begun()
 *   turn[s]        the HostTurn of the data slot (0) and the torch slot (1), as its holder's id
 *   cur[s]         the callable a slot holds (an index, NOCB for none); refc[c] the references
 *                  to callable c (the slot's and every call's handle), runm[c] the threads running
 *                  it, one bit per process; the last reference dropped destroys it
 *   inCb           camcfg::t_inHostCallback of a host thread
 *   hlock          a mutex of the host's that the data callback takes
 *   linkOn         the camera stack's link: enableLink and disableLink must alternate
 *
 * A wait unlocks and waits in one step, then wakes on a notification, a timeout (wait_for only)
 * or a spurious wake, and locks again. Timeouts and spurious wakes are bounded per waiter
 * (TIMEOUTS, SPURIOUS), so every run is finite. Memory is sequentially consistent.
 *
 * A host thread runs its operations as subroutines (a label, and a return variable saying where
 * to go back), so that each C++ operation exists once in the model: a branch that one caller
 * can never take is then still reached through another, and SPIN's list of unreached statements
 * means what it says.
 *
 * Configuration (spin -D...): NHOSTS, NOPS, TIMEOUTS, SPURIOUS, and the optional behaviours
 *   FAILCREATE  a thread creation may fail (std::system_error)
 *   CALLIN      camera-stack operations, the client callback, the entry function and the
 *               server's callbacks call back into the manager; the client that the destructor
 *               destroys starts the link
 *   REGENTRY    hosts register entry functions (each fills a slot of its own; one may throw),
 *               which run with m_eventMutex held
 *   DTOR        host 0 may run the destructors (exit()) while the others still call in; with
 *               DELIVERY or TORCH also from inside a server callback on host 0
 *   EXITCB      exit() on the polling thread: in the client callback, or in disableLink
 *   HOSTRUN     a host thread calls the exported Run()
 *   UNWIND      host code ends a thread inside the library (pthread_exit in a callback or a
 *               camera-stack operation, cancellation in a wait), as glibc with libstdc++ does;
 *               Android's C library has no cancellation and does not unwind
 *   FORK        fork() from a host thread, from the entry function, from a server callback on a
 *               host thread or from the client callback; the model follows the parent or the child
 *   DELIVERY    the server's data slot: the polling thread delivers in its turn (holding
 *               m_eventMutex), and a host thread calls ReportColorSensorData
 *   HOSTLOCK    (with DELIVERY) the data callback takes a host mutex that a host thread holds
 *               across fork() (or that the host's own atfork prepare handler takes)
 *   TORCH       the server's torch slot: getData (on the polling thread) and the entry function
 *               report a torch status in its turn, and a host thread calls ReportTorchModeStatus
 *   REGCB       (with DELIVERY) a host thread registers a new data callback while calls of the
 *               old one may be in progress (also in a fork's child)
 *   FORK_TOP_ONLY  (with FORK) fork() only from a host thread outside any callback or entry
 *               function: a planted fault that is found then is found in that case alone
 * PLANT_* switches put old or wrong behaviour back; each must be found (tools/check-model.sh).
 *
 * Checked, in every interleaving: no deadlock (also with no timeouts and no spurious wakes);
 * never two polling threads or two threads inside Run; enableLink and disableLink alternate,
 * under the lock, and disableLink comes on every way out of Run; a stop that found a running
 * thread returns once it has ended or a newer start began; no joinable thread object replaced or
 * destroyed, none detached while a stop joins it; no mutex or turn taken twice by one thread; a
 * poll never sees a half-filled table (also in a fork's child); no entry function's slot lost;
 * every call back in from the polling thread, the entry function or a server callback refused;
 * no callable destroyed while a thread runs it, and none left running after its registration
 * returns (unless closing); UnInitInner's old write of m_isRunning would change nothing; and, as
 * LTL, every host sequence completes. Not modelled: the torch memory and its clear counter, the
 * delivery gate, log lines, what threads do after the destructors (the process counts as gone),
 * weak memory ordering.
 *
 * Statements that no configuration reaches are marked "@unreached <name>"; the names are listed
 * in tools/check-model.sh.
 */

#ifndef NHOSTS
#define NHOSTS 2
#endif
#ifndef NOPS
#define NOPS 3
#endif
#ifndef TIMEOUTS
#define TIMEOUTS 1
#endif
#ifndef SPURIOUS
#define SPURIOUS 1
#endif

#if defined(DELIVERY) || defined(TORCH)
#define SERVER
#endif

#define NONE 255
#define GONE 254       /* a holder that is not in a fork's child */
#define NOCB 255
#define MAXGEN (NHOSTS * NOPS + 2)
#define BIT(p) (1 << (p))
#define HALF(h) (1 << ((h) + 4))
#define HALVES 240

byte mtx = NONE;
bool exitFlag = true;
byte pollingId = NONE;
bool isRunning = false;
byte startCount = 0;
bool destructorBegun = false;
byte thrGen = 0;
bool joinable = false;
int waitE = 0;
int waitS = 0;
bool closing = false;
#ifdef UNWIND
#ifndef UNWINDS
#define UNWINDS 1
#endif
byte unwinds = UNWINDS; /* threads the host may still end inside the library */
#endif
#ifdef REGENTRY
byte table = 0;
byte tableBefore = 0;
bool entryInProgress = false;
#endif
#ifdef SERVER
/* callables: 0 the data callback, 1 the one REGCB registers in its place, 2 the torch callback */
byte turn[2] = NONE;
byte cur[2] = NOCB;
byte refc[3] = 0;
int runm[3] = 0;
#ifdef REGCB
bool registered = false;
#endif
#endif
#ifdef HOSTLOCK
byte hlock = NONE;
#endif

/* Observers: not in the C++ object. */
bool joining = false;   /* a join of m_eventLoopThread is in progress */
bool leaked = false;    /* the destructor released m_eventLoopThread to the stop that joins it */
bool linkOn = false;
byte live = 0;          /* polling threads created and not yet returned */
byte inRun = 0;         /* threads inside Run past its lock */
bit ended[MAXGEN];      /* the polling thread of generation g has returned */
byte hostsDone = 0;
bool exited = false;    /* exit() has destroyed the singletons: the process is gone */
#ifdef REGENTRY
byte wrote = 0;         /* hosts whose RegisterEntry installed its slot */
#endif
#ifdef FORK
bool forks = false;     /* one fork per run */
bool forked = false;    /* the model follows the child of that fork */
byte forker = NONE;     /* the thread that forked: the child's only thread of the parent's */
bool childOfPoller = false;     /* that thread was the polling thread */
bool forkerDone = false;
byte threads = 0;       /* host and polling threads alive: the child goes on once the rest went */
#define THREAD_BORN threads++
#define THREAD_GONE threads--
#define ALONE_IN_CHILD (!(forked && forker == _pid) || threads == 1)
#define done (hostsDone == NHOSTS || exited || forkerDone)
#define gone(born) (exited || (forked && !(born) && _pid != forker))
#define childOfPollerNow childOfPoller
#define forkedNow forked
#else
#define done (hostsDone == NHOSTS || exited)
#define gone(born) (exited)
#define THREAD_BORN skip
#define THREAD_GONE skip
#define childOfPollerNow false
#define forkedNow false
#endif

#ifdef FORK_TOP_ONLY
#define FORK_INSIDE false
#else
#define FORK_INSIDE true
#endif

#ifdef PLANT_START_AFTER_DESTRUCTOR
#define OPEN_TO_STARTS true
#else
#define OPEN_TO_STARTS (!destructorBegun)
#endif

/* return points of the host subroutines */
#define R_TOP 1
#define R_UNINIT 2
#define R_DTOR 3
#define R_ENTRY 4
#define R_REPORT 5
#define R_TORCH 6

/* Locking: the guard is executable when the mutex is free or already this thread's, so that a
 * second lock on one thread fails the assertion instead of blocking. Each stretch of code under
 * m_eventMutex that neither waits nor joins nor calls host code that may block is one atomic
 * step: everything it touches is guarded by that mutex or commutes with what other threads may
 * do meanwhile (Lipton's reduction). */
inline lock(m) {
    atomic {
        (m == NONE || m == _pid) -> assert(m != _pid);  /* no thread locks a mutex twice */
        m = _pid
    }
}

inline unlock(m) {
    assert(m == _pid);
    m = NONE
}

/* notify_one: clears the bit of one waiter, of the scheduler's choice; nothing without waiters. */
inline notifyOne(w) {
    if
    :: w != 0 ->
        k = 0;
        do
        :: (w & BIT(k)) != 0 -> w = w & ~BIT(k); break
        :: (w >> (k + 1)) != 0 -> k++
        od;
        k = 0
    :: w == 0
    fi
}

/* A call from a camera-stack operation or the client callback, on the polling thread, into any
 * manager operation: each first tests m_pollingThreadId and refuses. One that did not refuse
 * would lock m_eventMutex, which its own thread holds. */
inline callIn() {
    if
    :: pollingId == _pid                                        /* refused */
    :: pollingId != _pid -> assert(mtx != _pid)                 /* @unreached callin-not-refused */
    fi
}

/* --- The server's slots ----------------------------------------------------------------------- */

#ifdef SERVER
/* HostTurn::Take: waits for the turn; once closing has begun, gives up if another thread holds
 * it. A thread that took a turn twice would wait for itself. */
inline take(s, got) {
    atomic {
        assert(turn[s] != _pid);
#ifdef PLANT_TURN_IGNORES_CLOSING
        turn[s] == NONE -> turn[s] = _pid; got = true
#else
        (turn[s] == NONE || closing) ->
            if
            :: turn[s] == NONE -> turn[s] = _pid; got = true
            :: turn[s] != NONE -> got = false
            fi
#endif
    }
}

inline release(s) {
    assert(turn[s] == _pid);
    turn[s] = NONE
}

/* A handle dropped: the last reference destroys the callable, which no thread may be running. */
inline dropRef(c) {
    if
    :: c != NOCB ->
        assert(refc[c] > 0);
        refc[c]--;
        if
        :: refc[c] == 0 -> assert(runm[c] == 0)     /* destroyed while a thread runs it */
        :: refc[c] != 0
        fi
    :: c == NOCB
    fi
}

/* CallbackSlot::Current: a reference to the slot's callable, taken under its mutex. */
inline current(s, c) {
    c = cur[s];
    if
    :: c != NOCB -> refc[c]++
    :: c == NOCB
    fi
}

/* InTurn's start: the slot's turn, then inside it a reference to the callable the slot holds
 * (possibly none). Once closing has begun a call that would wait for another thread's turn is
 * dropped (got false). With PLANT_REGISTRATION_WAITS_FOR_REFERENCES the reference comes first,
 * as a registration that waits for the references needs. */
inline callBegin(s, c, got) {
#ifdef PLANT_REGISTRATION_WAITS_FOR_REFERENCES
    atomic { current(s, c) };
    take(s, got);
#else
    take(s, got);
    atomic {
        if
        :: got -> current(s, c)
        :: !got
        fi
    }
#endif
}

/* InTurn's end: the reference dropped (as host code: the callable's destructor may run), then
 * the turn released. */
inline callEnd(s, c, got) {
    atomic {
        dropRef(c);
        c = NOCB;
        if
        :: got -> release(s)
        :: !got
        fi
    }
}

/* The server's destructor (after the manager's, or before: both begin the closing first): drops
 * each slot's handle without waiting for a call in progress. */
inline serverDtor() {
    closing = true;
    c = cur[0];
    cur[0] = NOCB;
#ifdef PLANT_SERVER_DTOR_DESTROYS_CALLABLE
    if :: c != NOCB -> assert(runm[c] == 0) :: c == NOCB fi;
#endif
    dropRef(c);
    c = cur[1];
    cur[1] = NOCB;
#ifdef PLANT_SERVER_DTOR_DESTROYS_CALLABLE
    if :: c != NOCB -> assert(runm[c] == 0) :: c == NOCB fi;
#endif
    dropRef(c);
    c = NOCB
}
#else
#define serverDtor() skip
#endif

/* The manager's destructor on a thread that holds m_eventMutex (the polling thread, in a
 * callback or a camera-stack operation): closing begins, m_destructorBegun is set without
 * locking again, UnInitInner refuses, and a joinable thread object is left to a stop that joins
 * it, or else detached. Then the server's destructor, and the process ends. */
inline dtorHoldingLock() {
    assert(mtx == _pid);
    closing = true;
#ifndef PLANT_START_AFTER_DESTRUCTOR
    destructorBegun = true;
#endif
    callIn();                           /* UnInitInner refuses */
    if
    :: joinable ->
#ifndef PLANT_DTOR_DETACHES_JOINED_THREAD
        if
        :: isRunning && exitFlag ->     /* released: the stop that joins owns the object */
            leaked = true
        :: !(isRunning && exitFlag) ->
            assert(!joining);           /* detached while another thread joins it */
            joinable = false
        fi
#else
        assert(!joining);
        joinable = false
#endif
    :: !joinable
    fi;
    serverDtor();
    exited = true
}

/* --- Run, on the polling thread ------------------------------------------------------------- */

/* A thread that host code ends inside Run (pthread_exit in a callback or a camera-stack
 * operation): the unwinding passes, LinkScope calls disableLink, PollingThreadMark clears the
 * id, the EventLock unlocks, and the thread ends. */
inline unwindChoice() {
#ifdef UNWIND
    if
    :: true
    :: unwinds > 0 -> unwinds--; goto unwound
    fi
#else
    skip
#endif
}

inline enableLink() {
    assert(mtx == _pid && !linkOn);
    linkOn = true;
#ifdef CALLIN
    callIn();
#endif
    unwindChoice()
}

/* disableLink, once on every way out of Run; exit() in it with EXITCB. */
inline disableLink() {
    assert(mtx == _pid && linkOn);
    linkOn = false;
#ifdef CALLIN
    callIn();
#endif
#ifdef EXITCB
    if
    :: true
    :: true -> dtorHoldingLock()
    fi
#else
    skip
#endif
}

/* The client callback's body (the host's own callback or, with DELIVERY, the server's data
 * callback in its turn) on the polling thread. */
inline clientBody() {
#ifdef HOSTLOCK
    atomic { lock(hlock); unlock(hlock) }   /* the callback takes the host's mutex */
#endif
#ifdef CALLIN
    callIn();
#endif
#ifdef EXITCB
    /* exit() in the callback: the destructors run on this thread */
    if
    :: true
    :: true -> dtorHoldingLock()
    fi;
#endif
#ifdef FORK
    /* fork() in the callback: prepare takes m_stateMutex only; in the child this thread goes on
     * with its poll and the loop ends after it */
    if
    :: true
    :: FORK_INSIDE && !forks ->
        forks = true;
#ifdef PLANT_CALLBACK_UNDER_SLOT_MUTEX
        /* the prepare handler takes the slot mutexes the callbacks run under */
        assert(turn[0] != _pid && turn[1] != _pid);
        turn[0] == NONE && turn[1] == NONE;
#endif
        if
        :: true                         /* the model follows the parent */
        :: true ->                      /* the model follows the child */
            forker = _pid;              /* first: `forked` makes the other threads go */
            forked = true;
            childOfPoller = true;
#ifndef PLANT_FORK_WITHOUT_HANDLERS
            exitFlag = true;
            assert(joinable);
            joinable = false;           /* detached: nobody joins this thread in the child */
            isRunning = false;
            waitE = 0;                  /* the condition variables made anew */
            waitS = 0;
            joining = false;
#ifdef SERVER
            /* a turn stays taken only if this thread holds it; the calls of the parent's other
             * threads run nothing here (their references stay). The data turn is this thread's
             * (it forks inside the data callback) or free. */
            assert(turn[0] == NONE || turn[0] == _pid);
#ifndef PLANT_CHILD_KEEPS_TURN
            if :: turn[1] != _pid -> turn[1] = NONE :: turn[1] == _pid fi;
#else
            if :: turn[1] != _pid && turn[1] != NONE -> turn[1] = GONE :: else fi;
#endif
            runm[0] = runm[0] & BIT(_pid);
            runm[1] = runm[1] & BIT(_pid);
            runm[2] = runm[2] & BIT(_pid);
#endif
#endif
            tmo = 1                     /* nobody here notifies: the wait ends by its timeout */
        fi
    fi;
    ALONE_IN_CHILD;                     /* the parent's other threads are not in the child */
#endif
    skip
}

/* ProcessCamColorSensorData: getData and the client callback, with the lock held. */
inline poll() {
    assert(mtx == _pid && linkOn);
#ifdef REGENTRY
    assert((table & HALVES) == 0);      /* never a half-filled table */
#endif
#ifdef CALLIN
    callIn();
#endif
#ifdef TORCH
    /* getData reports a torch status: the torch turn under m_eventMutex */
    if
    :: true
    :: true ->
        callBegin(1, c, got);
        if
        :: got && c != NOCB ->
            runm[c] = runm[c] | BIT(_pid);
#ifdef CALLIN
            callIn();                   /* the torch callback calls the manager: refused */
#endif
            runm[c] = runm[c] & ~BIT(_pid)
        :: !(got && c != NOCB)          /* no callback, or closing: the call is dropped */
        fi;
        callEnd(1, c, got)
    fi;
#endif
#ifdef DELIVERY
    /* the client is the server's adapter: the data callback in the data turn */
    callBegin(0, c, got);
    if
    :: got && c != NOCB ->
        runm[c] = runm[c] | BIT(_pid);
        clientBody();
        runm[c] = runm[c] & ~BIT(_pid)
    :: !(got && c != NOCB)              /* no callback, or closing: the call is dropped */
    fi;
    callEnd(0, c, got);
#else
    clientBody();
#endif
    unwindChoice()
}

proctype Poller(byte gen; bool born; bool hostRun) {
    byte tmo = TIMEOUTS;
    byte spur = SPURIOUS;
#ifdef SERVER
    byte c = NOCB;
    bool got = false;
#endif
    {
        atomic {
            lock(mtx);
            pollingId = _pid;
            inRun++;
            assert(inRun == 1);                 /* never two threads inside Run */
            enableLink()
        }
        do
        :: atomic {
            exitFlag ->
                disableLink();
                pollingId = NONE;
                inRun--;
                unlock(mtx)
           };
           break
        :: atomic {
            !exitFlag ->
                poll();
                /* wait_for(350 ms) on m_eventCond: unlock and wait in one step */
                waitE = waitE | BIT(_pid);
                unlock(mtx)
           };
end_idle:
            if
            :: (waitE & BIT(_pid)) == 0                                 /* notified */
            :: atomic { (waitE & BIT(_pid)) != 0 && tmo > 0 -> tmo--; waitE = waitE & ~BIT(_pid) }
            :: atomic { (waitE & BIT(_pid)) != 0 && spur > 0 -> spur--; waitE = waitE & ~BIT(_pid) }
#ifdef UNWIND
            :: atomic {                         /* cancelled: the wait locks again and unwinds */
                (waitE & BIT(_pid)) != 0 && unwinds > 0 ->
                    unwinds--; waitE = waitE & ~BIT(_pid); lock(mtx); goto unwound
               }
#endif
            fi;
            atomic { lock(mtx) }
        od;
        goto ends;
#ifdef UNWIND
unwound:
        atomic {
#ifdef PLANT_FORCED_UNWIND_SWALLOWED
            assert(false);      /* a catch (...) swallowed it: "FATAL: exception not rethrown" */
#endif
#ifndef PLANT_UNWIND_SKIPS_DISABLE_LINK
            disableLink();              /* LinkScope's destructor */
#else
            skip;
#endif
#ifndef PLANT_UNWIND_KEEPS_POLLING_ID
            pollingId = NONE;
#endif
            inRun--;
            unlock(mtx)
        };
#endif
ends:
        atomic {
            ended[gen] = 1;
            THREAD_GONE;
            if
            :: !hostRun -> live--
            :: hostRun
            fi;
#ifdef FORK
            if
            :: forked && forker == _pid -> forkerDone = true
            :: !(forked && forker == _pid)
            fi
#endif
        }
    } unless { gone(born); THREAD_GONE }
}

/* --- Host threads --------------------------------------------------------------------------- */

/* A manager operation called from inside a server callback on a host thread (no m_eventMutex
 * held): refused unless closing has begun; one that runs locks m_eventMutex first. */
inline managerOpFromCallback() {
#ifdef PLANT_MANAGER_OP_IN_HOST_CALLBACK_ALLOWED
    lock(mtx);
    unlock(mtx)
#else
    if
    :: !closing                         /* refused: called from a host callback */
    :: closing -> lock(mtx); unlock(mtx)
    fi
#endif
}

proctype Host(byte id; bool born) {
    byte n = 0, k = 0;
    byte retStart = 0, retStop = 0, retUninit = 0;
    byte sStart = 0, sThr = 0, uBefore = 0;
    byte spur = SPURIOUS;
#ifdef REGENTRY
    byte before = 0;
    bool outer = false;
#endif
#ifdef FORK
    byte retFork = 0;
    bool heldH = false;
#endif
#ifdef SERVER
    byte c = NOCB;
    bool got = false;
    bool inCb = false;
#endif
    {
        skip;
top:
        if
        :: n < NOPS ->
            n++;
            if
            :: retStart = R_TOP; goto opStart
            :: retStop = R_TOP; goto opStop
            :: retUninit = R_TOP; goto opUninit
#ifdef REGENTRY
            :: goto opRegEntry
#endif
#ifdef HOSTRUN
            :: goto opRun
#endif
#ifdef DELIVERY
            :: goto opReport
#endif
#ifdef TORCH
            :: goto opTorch
#endif
#ifdef REGCB
            :: goto opRegCb
#endif
#ifdef DTOR
#ifdef FORK
            :: id == 0 || (forked && forker == _pid) -> goto opDtor
#else
            :: id == 0 -> goto opDtor
#endif
#endif
#ifdef FORK
            :: atomic { !forks -> forks = true; retFork = R_TOP }; goto opFork
#endif
            fi
        :: n >= NOPS -> goto finish
        fi;

/* StartEventLoopThread (EnableNCSLink's look at the table is a lock and unlock with nothing of
 * the protocol between them, and is left out). */
opStart:
        atomic {
            lock(mtx);
            if
            :: isRunning || pollingId != NONE ->
                /* running; or, in a forked child, the polling thread that forked finishes */
                assert(isRunning || childOfPollerNow)
#ifndef PLANT_START_AFTER_DESTRUCTOR
            :: !isRunning && pollingId == NONE && destructorBegun   /* refused: destruction began */
#endif
            :: !isRunning && pollingId == NONE && OPEN_TO_STARTS ->
                isRunning = true;
                exitFlag = false;
                if
                :: true ->
                    assert(!joinable);  /* replacing a joinable std::thread: std::terminate */
                    assert(live == 0);  /* never two polling threads */
                    startCount++;
                    thrGen = startCount;
                    joinable = true;
                    live++;
                    run Poller(thrGen, forkedNow, false);
                    THREAD_BORN
#ifdef FAILCREATE
                :: true -> isRunning = false    /* no thread could be created */
#endif
                fi
            fi;
            unlock(mtx)
        };
        if
        :: retStart == R_TOP -> retStart = 0; goto top
#if defined(DTOR) && defined(CALLIN)
        :: retStart == R_DTOR -> retStart = 0; goto dtorEnd
#endif
        fi;

/* StopEventLoopThread. */
opStop:
        atomic {
            lock(mtx);
            if
            :: !isRunning -> unlock(mtx); goto stopReturn
            :: isRunning && exitFlag ->
                /* another stop joins: wait for it, but not for a start that came after its join */
                sStart = startCount;
                sThr = thrGen
            :: isRunning && !exitFlag ->
                sStart = startCount;
                sThr = thrGen;
                exitFlag = true;
                notifyOne(waitE);
                unlock(mtx);
                goto stopJoin
            fi
        };
        do
#ifdef PLANT_SECOND_STOP_IGNORES_NEWER_START
        :: atomic { isRunning ->
#else
        :: atomic { isRunning && startCount == sStart ->
#endif
                waitS = waitS | BIT(_pid);
                unlock(mtx)
           };
            if
            :: (waitS & BIT(_pid)) == 0
            :: atomic { (waitS & BIT(_pid)) != 0 && spur > 0 -> spur--; waitS = waitS & ~BIT(_pid) }
#if defined(UNWIND) && defined(PLANT_STOP_CANCELLABLE)
            :: atomic {                 /* cancelled: the wait locks again, the EventLock unlocks */
                (waitS & BIT(_pid)) != 0 && unwinds > 0 ->
                    unwinds--; waitS = waitS & ~BIT(_pid); lock(mtx); unlock(mtx);
                goto cancelled
               }
#endif
            fi;
            atomic { lock(mtx) }
#ifdef PLANT_SECOND_STOP_IGNORES_NEWER_START
        :: atomic { !isRunning -> goto stopDone }
#else
        :: atomic { !(isRunning && startCount == sStart) -> goto stopDone }
#endif
        od;
stopJoin:
        /* JoinPollingThread on the pointer read under the lock; the whole stop holds cancellation
         * off where the C library has cancellation, so a cancellation takes effect after it */
#if defined(UNWIND) && defined(PLANT_STOP_CANCELLABLE)
        if
        :: true
        :: unwinds > 0 -> unwinds--; goto cancelled     /* the stop is left half done */
        fi;
#endif
        atomic {
            assert(thrGen == sThr && joinable && !joining);
            joining = true;
            ended[sThr] == 1 ->
                assert(thrGen == sThr);
                joinable = false;
                joining = false
        };
        atomic {
            lock(mtx);
            isRunning = false;
            waitS = 0;                  /* notify_all */
            goto stopDone
        };
stopDone:
        atomic {
            /* a stop that found a running thread returns once that thread has ended or a newer
             * start began */
            assert(ended[sThr] || startCount != sStart);
            sStart = 0;
            sThr = 0;
            unlock(mtx)
        };
stopReturn:
        if
        :: retStop == R_TOP -> retStop = 0; goto top
        :: retStop == R_UNINIT -> retStop = 0; goto uninitAfterStop
        fi;

/* UnInitInner (UnInit adds only its refusal test). uBefore is an observer: the start count when
 * it began. */
opUninit:
        atomic {
            uBefore = startCount;
            retStop = R_UNINIT;
            goto opStop
        };
uninitAfterStop:
        atomic {
            lock(mtx);
            /* The stop returned with m_isRunning false unless a start came after it: a write of
             * m_isRunning here would change nothing. */
            assert(startCount != uBefore || !isRunning);
#ifdef PLANT_UNINIT_CLEARS_RUNNING
            isRunning = false;
#endif
            unlock(mtx);                /* the client is swapped out under the lock */
            uBefore = 0
        };
        if
        :: retUninit == R_TOP -> retUninit = 0; goto top
#ifdef DTOR
        :: retUninit == R_DTOR -> retUninit = 0; goto dtorAfterUninit
#endif
        fi;

#ifdef REGENTRY
/* RegisterEntry: the entry function runs with m_eventMutex held and fills the table itself; the
 * table before it is kept for a fork's child. */
opRegEntry:
        atomic {
            lock(mtx);
            before = table;
            assert(!entryInProgress);
            tableBefore = table;
            entryInProgress = true;
            outer = true;
            table = table | HALF(id)    /* the entry function's first store */
        };
#ifdef UNWIND
        if
        :: true
        :: atomic {                     /* pthread_exit in the entry function: the guards put */
            unwinds > 0 ->              /* the table back and unlock, the thread ends */
                unwinds--;
                table = before;
                entryInProgress = false;
                unlock(mtx);
                goto cancelled
           }
        fi;
#endif
#ifdef CALLIN
        if
        :: true
        :: atomic {                     /* and calls RegisterEntry: no lock again, a slot of its own */
            assert(mtx == _pid && entryInProgress);
#ifdef PLANT_NESTED_ENTRY_LOCKS_AGAIN
            lock(mtx);
#endif
            table = table | BIT(NHOSTS)
           }
        :: atomic {                     /* and calls a control operation: refused */
            assert(mtx == _pid);
#ifdef PLANT_ENTRY_OP_NOT_REFUSED
            lock(mtx)                   /* the operation's lock */
#else
            skip
#endif
           }
        fi;
#endif
#ifdef TORCH
        if
        :: true
        :: true ->                      /* and reports a torch status: the torch turn inside the lock */
            callBegin(1, c, got);
            callEnd(1, c, got)
        fi;
#endif
#ifdef FORK
        if
        :: true
        :: atomic { FORK_INSIDE && !forks -> forks = true; retFork = R_ENTRY }; goto opFork     /* and forks */
        fi;
#endif
regEntryForked:
#ifdef DTOR
        if
        :: true
        :: id == 0 -> goto opDtor       /* and calls exit() */
        fi;
#endif
        atomic {
            if
            :: table = (table & ~HALF(id)) | BIT(id);   /* filled */
               wrote = wrote | BIT(id)
            :: table = before           /* threw: the table as it was */
            fi;
            entryInProgress = false;
            outer = false;
            unlock(mtx);
            goto top
        };
#endif

#ifdef DELIVERY
/* The server's ReportColorSensorData called by a host: the data callback runs on this thread in
 * the data turn, with no mutex held, and may take the host's mutex, call the manager, fork or
 * exit. */
opReport:
        callBegin(0, c, got);
        if
        :: !(got && c != NOCB) -> goto reportEnd
        :: got && c != NOCB
        fi;
        atomic { runm[c] = runm[c] | BIT(_pid); inCb = true };
#ifdef HOSTLOCK
        atomic { lock(hlock); unlock(hlock) }       /* the callback takes the host's mutex */
#endif
#ifdef CALLIN
        if
        :: true
        :: true -> managerOpFromCallback()
        fi;
#endif
#ifdef FORK
        if
        :: true
        :: atomic { FORK_INSIDE && !forks -> forks = true; retFork = R_REPORT }; goto opFork
        fi;
#endif
reportForked:
#ifdef DTOR
        if
        :: true
        :: id == 0 -> goto opDtor       /* exit() in the callback */
        fi;
#endif
        atomic { runm[c] = runm[c] & ~BIT(_pid); inCb = false };
reportEnd:
        callEnd(0, c, got);
        goto top;
#endif

#ifdef TORCH
/* The server's ReportTorchModeStatus called by a host: the torch callback runs on this thread in
 * the torch turn, with no mutex held, and may call the manager, fork or exit. */
opTorch:
        callBegin(1, c, got);
        if
        :: !(got && c != NOCB) -> goto torchEnd
        :: got && c != NOCB
        fi;
        atomic { runm[c] = runm[c] | BIT(_pid); inCb = true };
#ifdef CALLIN
        if
        :: true
        :: true -> managerOpFromCallback()
        fi;
#endif
#ifdef FORK
        if
        :: true
        :: atomic { FORK_INSIDE && !forks -> forks = true; retFork = R_TORCH }; goto opFork
        fi;
#endif
torchForked:
#ifdef DTOR
        if
        :: true
        :: id == 0 -> goto opDtor       /* exit() in the callback */
        fi;
#endif
        atomic { runm[c] = runm[c] & ~BIT(_pid); inCb = false };
torchEnd:
        callEnd(1, c, got);
        goto top;
#endif

#ifdef REGCB
/* RegisterColorSensorDataCb: swaps the new callable in under the mutexes, waits for the data
 * turn (a call of the replaced callable holds it), and drops the replaced one: no call of it is
 * left, unless closing has begun (then a call in progress keeps it alive by its reference). */
opRegCb:
        atomic {
            if
            :: registered -> goto top               /* one registration per run */
            :: !registered
            fi;
            registered = true;
            refc[1] = 1;
            c = cur[0];
            cur[0] = 1
        };
#ifdef PLANT_REGISTRATION_WAITS_FOR_REFERENCES
        /* waits until only its own reference to the replaced callable is left */
        atomic { (c == NOCB || refc[c] <= 1) -> got = true };
#elif defined(PLANT_REGISTRATION_SKIPS_TURN)
        got = false;
#else
        take(0, got);
        atomic {
            if
            :: got -> release(0)
            :: !got
            fi
        };
#endif
        atomic {
            assert(c == NOCB || closing || runm[c] == 0);   /* no call of the replaced one left */
            dropRef(c);
            c = NOCB;
            got = false;
            goto top
        };
#endif

#ifdef HOSTRUN
/* Run from a host thread: t_pollingThreadOf does not name this manager, so Run refuses. */
opRun:
#ifdef PLANT_RUN_FROM_HOST_THREAD
        atomic { run Poller(0, forkedNow, true); THREAD_BORN };      /* it polls, as on this thread */
        atomic { ended[0] == 1 -> ended[0] = 0 };
#endif
        goto top;
#endif

#ifdef DTOR
/* ~CamColorSensorManager on a host thread (at top level, inside a server callback or inside the
 * entry function): closing begins, m_destructorBegun is set under the lock unless this thread
 * holds it, UnInitInner runs unless this thread holds the lock, then a joinable thread object is
 * left to a stop that joins it, or detached; then the server's destructor, and the process ends. */
opDtor:
        atomic { closing = true };
#ifndef PLANT_START_AFTER_DESTRUCTOR
        atomic {
            if
            :: mtx == _pid -> destructorBegun = true
            :: mtx != _pid -> lock(mtx); destructorBegun = true; unlock(mtx)
            fi
        };
#endif
        if
        :: mtx == _pid -> goto dtorHeld     /* UnInitInner refuses: the entry function */
        :: mtx != _pid -> retUninit = R_DTOR; goto opUninit
        fi;
dtorAfterUninit:
#ifdef CALLIN
        /* the client that UnInitInner destroyed starts the link from its destructor */
        if
        :: true
        :: true -> retStart = R_DTOR; goto opStart
        fi;
#endif
        goto dtorEnd;
dtorHeld:
        atomic {
            if
            :: joinable && isRunning && exitFlag -> leaked = true       /* released */
            :: joinable && !(isRunning && exitFlag) -> assert(!joining); joinable = false
            :: !joinable
            fi
        };
dtorEnd:
        atomic {
            assert(!joinable || leaked);    /* a joinable std::thread destroyed: std::terminate */
            serverDtor();
            exited = true
        };
        goto finish;
#endif

#ifdef FORK
/* fork(): the prepare handlers take m_stateMutex and the server's leaf mutexes only, so the fork
 * waits for no host code; the parent's handlers unlock them; the child's reset the manager to
 * stopped, remake m_eventMutex unless this thread holds it (and then put back a table another
 * thread's entry function was writing), and free the turns other threads held. */
opFork:
#ifdef HOSTLOCK
        if
        :: retFork == R_TOP -> skip
        :: retFork == R_TOP -> lock(hlock); heldH = true    /* held across fork(), or taken by the
                                                             * host's own prepare handler */
        :: retFork != R_TOP
        fi;
#endif
        atomic {
#ifdef PLANT_FORK_PREPARE_TAKES_EVENT_MUTEX
            lock(mtx);
#endif
#ifdef PLANT_CALLBACK_UNDER_SLOT_MUTEX
            assert(turn[0] != _pid && turn[1] != _pid);
            turn[0] == NONE && turn[1] == NONE;
#endif
            if
            :: true ->                  /* the model follows the parent */
#ifdef PLANT_FORK_PREPARE_TAKES_EVENT_MUTEX
                unlock(mtx)
#else
                skip
#endif
            :: true ->                  /* the model follows the child */
                forker = _pid;          /* first: `forked` makes the other threads go */
                forked = true;
#ifndef PLANT_FORK_WITHOUT_HANDLERS
                exitFlag = true;
                pollingId = NONE;
                joinable = false;       /* the parent's thread object forgotten: an empty one */
                isRunning = false;
                waitE = 0;              /* the condition variables made anew */
                waitS = 0;
#ifdef PLANT_FORK_PREPARE_TAKES_EVENT_MUTEX
                unlock(mtx);
#endif
                if
                :: mtx != _pid ->
                    mtx = NONE;         /* made anew */
#ifdef REGENTRY
#ifndef PLANT_CHILD_KEEPS_HALF_TABLE
                    if
                    :: entryInProgress -> table = tableBefore; entryInProgress = false
                    :: !entryInProgress
                    fi
#endif
#endif
                :: mtx == _pid          /* this thread's: its entry function goes on */
                fi;
#ifdef SERVER
#ifndef PLANT_CHILD_KEEPS_TURN
                if :: turn[0] != _pid -> turn[0] = NONE :: turn[0] == _pid fi;
                if :: turn[1] != _pid -> turn[1] = NONE :: turn[1] == _pid fi;
#else
                /* kept by a thread that is not in the child (not by a process id reused here) */
                if :: turn[0] != _pid && turn[0] != NONE -> turn[0] = GONE :: else fi;
                if :: turn[1] != _pid && turn[1] != NONE -> turn[1] = GONE :: else fi;
#endif
                runm[0] = runm[0] & BIT(_pid);
                runm[1] = runm[1] & BIT(_pid);
                runm[2] = runm[2] & BIT(_pid);
#endif
                /* the parent's polling thread and its link are not in the child */
                live = 0;
                inRun = 0;
                linkOn = false;
                joining = false
#else
                skip
#endif
            fi
        };
        ALONE_IN_CHILD;                 /* the parent's other threads are not in the child */
#ifdef HOSTLOCK
        if
        :: heldH -> unlock(hlock); heldH = false
        :: !heldH
        fi;
#endif
        if
        :: retFork == R_TOP -> retFork = 0; goto top
#ifdef REGENTRY
        :: retFork == R_ENTRY -> retFork = 0; goto regEntryForked
#endif
#ifdef DELIVERY
        :: retFork == R_REPORT -> retFork = 0; goto reportForked
#endif
#ifdef TORCH
        :: retFork == R_TORCH -> retFork = 0; goto torchForked
#endif
        fi;
#endif

#if defined(UNWIND)
/* The host ended this thread inside the library (pthread_exit in the entry function, or a
 * cancellation in a stop with PLANT_STOP_CANCELLABLE): its operations end here. */
cancelled:
        skip;
#endif
finish:
        atomic {
            hostsDone++;
            THREAD_GONE;
#ifdef FORK
            if
            :: forked && forker == _pid -> forkerDone = true
            :: !(forked && forker == _pid)
            fi
#endif
        }
    } unless { gone(born); THREAD_GONE }
}

init {
    atomic {
#ifdef SERVER
        cur[0] = 0;
        refc[0] = 1;
        cur[1] = 2;
        refc[2] = 1;
#endif
        byte i = 0;
        do
        :: i < NHOSTS -> run Host(i, false); THREAD_BORN; i++
        :: i >= NHOSTS -> break
        od
    }
    done;
#ifdef REGENTRY
    /* every top-level entry function's slot survived the other registrations */
    assert(exited || (table & wrote) == wrote);
#endif
}

/* Every host sequence completes (or the process exits, or the fork child's thread ends). */
ltl completes { <> done }
