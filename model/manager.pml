/*
 * The start/stop protocol of CamColorSensorManager (src/color_sensor/CamColorSensorManager.cpp),
 * as a Promela model for SPIN. One process per C++ thread: NHOSTS host threads, each running up
 * to NOPS operations chosen freely, and one process per polling thread a start creates.
 *
 * What stands for what:
 *   mtx, emtx      m_eventMutex and m_registerEntryMutex, as the id of their owner; locking one
 *                  twice on one thread asserts
 *   exitFlag       m_exitEventLoop (atomic)
 *   pollingId      m_pollingThreadId (atomic), a process id or NONE
 *   isRunning, startCount, destructorBegun    the members of those names
 *   thrGen, joinable   m_eventLoopThread: the generation of the thread object it holds (0: null)
 *                  and whether that std::thread is joinable; replacing or destroying a joinable
 *                  one asserts (std::terminate)
 *   waitE, waitS   the waiters of m_eventCond and m_stopDoneCond, one bit per process;
 *                  notify_one clears the bit of one waiter of the scheduler's choice,
 *                  notify_all clears them all
 *   inEntry        t_inEntryFunction; a polling thread is the thread t_pollingThreadOf names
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
 *   CALLIN      camera-stack operations, the client callback and the entry function call back
 *               into the manager; the client that the destructor destroys starts the link
 *   REGENTRY    hosts register entry functions (each fills a slot of its own)
 *   DTOR        host 0 may run the destructor (exit()) while the others still call in
 *   EXITCB      the client callback may call exit(): the destructor runs on the polling thread
 *   HOSTRUN     a host thread calls the exported Run()
 *   UNWIND      host code ends a thread inside the library (pthread_exit in a callback or a
 *               camera-stack operation, cancellation in a wait), as glibc with libstdc++ does;
 *               Android's C library has no cancellation and does not unwind
 *   FORK        fork() from a host thread, from the entry function or from the client
 *               callback; the model follows the parent or the child
 *   DELIVERY    the server's data slot mutex: the polling thread delivers under it, and a host
 *               thread calls ReportColorSensorData, whose callback may fork (with FORK) or
 *               exit (with DTOR)
 * PLANT_* switches put old or wrong behaviour back; each must be found (tools/check-model.sh).
 *
 * Statements that no configuration reaches are marked "@unreached <name>"; the names are listed
 * in tools/check-model.sh and docs/testing.md.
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

#define NONE 255
#define MAXGEN (NHOSTS * NOPS + 2)
#define BIT(p) (1 << (p))

byte mtx = NONE;
byte emtx = NONE;
bool exitFlag = true;
byte pollingId = NONE;
bool isRunning = false;
byte startCount = 0;
bool destructorBegun = false;
byte thrGen = 0;
bool joinable = false;
int waitE = 0;
int waitS = 0;
#ifdef UNWIND
#ifndef UNWINDS
#define UNWINDS 1
#endif
byte unwinds = UNWINDS; /* threads the host may still end inside the library */
#endif
#ifdef DELIVERY
byte smtx = NONE;       /* the server's data callback slot mutex (m_colorSensorDataCbMutex) */
#endif
#ifdef REGENTRY
byte table = 0;         /* m_camxColorSensorEntry: host h's entry function fills slot h */
#endif

/* Observers: not in the C++ object. */
bool joining = false;   /* a join of m_eventLoopThread is in progress */
bool linkOn = false;
byte live = 0;          /* polling threads created and not yet returned */
byte inRun = 0;         /* threads inside Run past its lock */
bit ended[MAXGEN];      /* the polling thread of generation g has returned */
byte hostsDone = 0;
bool exited = false;    /* exit() has destroyed the manager: the process is gone */
#ifdef REGENTRY
byte wrote = 0;         /* hosts whose RegisterEntry installed its table */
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
#ifdef REGENTRY
#define inEntryNow inEntry
#else
#define inEntryNow false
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

/* Locking: the guard is executable when the mutex is free or already this thread's, so that a
 * second lock on one thread fails the assertion instead of blocking. Each stretch of code under
 * m_eventMutex that neither waits nor joins is one atomic step: everything it touches is guarded
 * by that mutex or commutes with what other threads may do meanwhile (Lipton's reduction). */
inline lock(m) {
    (m == NONE || m == _pid) -> assert(m != _pid);      /* no thread locks a mutex twice */
    m = _pid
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

/* --- Run, on the polling thread ------------------------------------------------------------- */

/* A thread that host code ends inside Run (pthread_exit in a callback or a camera-stack
 * operation): the unwinding passes, PollingThreadMark clears the id, the EventLock unlocks, and
 * the thread ends without disableLink. */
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

inline disableLink() {
    assert(mtx == _pid && linkOn);
    linkOn = false;
#ifdef CALLIN
    callIn()
#else
    skip
#endif
}

/* ProcessCamColorSensorData: getData and the client callback, with the lock held. */
inline poll() {
    assert(mtx == _pid && linkOn);
#ifdef DELIVERY
    lock(smtx);                         /* the server's adapter delivers under the slot's mutex */
    unlock(smtx);
#endif
#ifdef CALLIN
    callIn();
#endif
#ifdef EXITCB
    /* exit() in the callback: the destructor on this thread closes the manager without the lock
     * (the thread holds it), UnInitInner refuses, the thread object is detached, the members are
     * destroyed and the process ends. */
    if
    :: true
    :: true ->
#ifndef PLANT_START_AFTER_DESTRUCTOR
        destructorBegun = true;
#endif
        callIn();
        assert(pollingId == _pid && joinable);
        joinable = false;
        exited = true
    fi;
#endif
#ifdef FORK
    /* fork() in the callback: prepare takes no lock (this thread holds it already); in the child
     * this thread goes on with its poll and the loop ends after it */
    if
    :: true
    :: !forks ->
        forks = true;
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
            emtx = NONE;                /* made anew: this thread is in no entry function */
            joining = false;
#endif
            tmo = 1                     /* nobody here notifies: the wait ends by its timeout */
        fi
    fi;
    ALONE_IN_CHILD;                     /* the parent's other threads are not in the child */
#endif
    unwindChoice()
}

proctype Poller(byte gen; bool born; bool hostRun) {
    byte tmo = TIMEOUTS;
    byte spur = SPURIOUS;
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
#ifndef PLANT_UNWIND_KEEPS_POLLING_ID
            pollingId = NONE;
#endif
            inRun--;
            linkOn = false;     /* left on by a thread the host ended; not the manager's to close */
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

proctype Host(byte id; bool born) {
    byte n = 0, k = 0;
    byte retStart = 0, retStop = 0, retUninit = 0;
    byte sStart = 0, sThr = 0, uBefore = 0;
    byte spur = SPURIOUS;
#ifdef REGENTRY
    byte copy = 0, copy2 = 0;
    bool inEntry = false;
#endif
#ifdef FORK
    byte retFork = 0;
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
#ifdef DTOR
#ifdef FORK
            :: id == 0 || (forked && forker == _pid) -> goto opDtor
#else
            :: id == 0 -> goto opDtor
#endif
#endif
#ifdef FORK
            :: !forks -> retFork = R_TOP; goto opFork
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
#ifdef UNWIND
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
        /* JoinPollingThread on the pointer read under the lock; it holds cancellation off where
         * the C library has cancellation, so a cancellation takes effect after the join */
#if defined(UNWIND) && defined(PLANT_JOIN_CANCELLABLE)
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

/* UnInitInner (UnInit adds only its refusal test). */
opUninit:
        atomic {
            lock(mtx);
            uBefore = startCount;
            unlock(mtx);
            retStop = R_UNINIT;
            goto opStop
        };
uninitAfterStop:
        atomic {
            lock(mtx);
#ifdef PLANT_UNINIT_CLEARS_RUNNING
            isRunning = false;
#else
            if
            :: startCount == uBefore -> isRunning = false
            :: startCount != uBefore    /* a start after the stop owns m_isRunning now */
            fi;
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
/* RegisterEntry: takes its turn, copies the table under the lock, runs the entry function on the
 * copy without the lock, installs the copy. */
opRegEntry:
        atomic {
            assert(!inEntry);
#ifndef PLANT_REGISTER_ENTRY_UNSERIALISED
            lock(emtx);
#endif
            lock(mtx);
            copy = table;
            unlock(mtx);
            inEntry = true;
            copy = copy | BIT(id)       /* the entry function fills this host's slot */
        };
#ifdef UNWIND
        if
        :: true
        :: atomic {                     /* pthread_exit in the entry function: the guards */
            unwinds > 0 ->              /* release the turn, the thread ends */
                unwinds--;
                inEntry = false;
#ifndef PLANT_REGISTER_ENTRY_UNSERIALISED
                unlock(emtx);
#endif
                copy = 0;
                goto cancelled
           }
        fi;
#endif
#ifdef CALLIN
        if
        :: true
        :: true -> goto regEntryNested  /* and calls RegisterEntry (another entry function) */
        fi;
#endif
regEntryFilled:
#ifdef FORK
        if
        :: true
        :: !forks -> retFork = R_ENTRY; goto opFork     /* and forks */
        fi;
#endif
regEntryForked:
        atomic {
            inEntry = false;
            lock(mtx);
            table = copy;
            unlock(mtx);
#ifndef PLANT_REGISTER_ENTRY_UNSERIALISED
            unlock(emtx);
#endif
            wrote = wrote | BIT(id);
            copy = 0;
            goto top
        };

#ifdef CALLIN
/* RegisterEntry from inside the entry function runs within its caller's turn. Its install is
 * overwritten by the caller's, whose copy was taken before: its slot is not checked. */
regEntryNested:
        atomic {
            assert(inEntry);
#ifdef PLANT_NESTED_ENTRY_TAKES_TURN
            lock(emtx);
#endif
            lock(mtx);
            copy2 = table;
            unlock(mtx);
            copy2 = copy2 | BIT(NHOSTS)
        };
        atomic {
            lock(mtx);
            table = copy2;
            unlock(mtx);
#ifdef PLANT_NESTED_ENTRY_TAKES_TURN
            unlock(emtx);
#endif
            copy2 = 0;
            goto regEntryFilled
        };
#endif
#endif

#ifdef DELIVERY
/* The server's ReportColorSensorData called by a host: the data callback runs on this thread
 * under the slot's mutex, and may fork or exit. */
opReport:
        atomic { lock(smtx) };
#ifdef FORK
        if
        :: true
        :: !forks -> retFork = R_REPORT; goto opFork
        fi;
#endif
#ifdef DTOR
        if
        :: true
        :: id == 0 -> goto opDtor       /* exit() in the callback */
        fi;
#endif
reportForked:
        atomic { unlock(smtx); goto top };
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
/* ~CamColorSensorManager on a host thread: closes the manager to new threads under the lock,
 * UnInitInner, then the members are destroyed (the thread object last) and the process ends. */
opDtor:
#ifndef PLANT_START_AFTER_DESTRUCTOR
        atomic { lock(mtx); destructorBegun = true; unlock(mtx) };
#endif
        retUninit = R_DTOR;
        goto opUninit;
dtorAfterUninit:
#ifdef CALLIN
        /* the client that UnInitInner destroyed starts the link from its destructor */
        if
        :: true
        :: true -> retStart = R_DTOR; goto opStart
        fi;
#endif
dtorEnd:
        atomic {
            assert(!joinable);          /* a joinable std::thread destroyed: std::terminate */
            exited = true
        };
        goto finish;
#endif

#ifdef FORK
/* fork(): prepare takes m_eventMutex (this is not the polling thread), the parent's handler
 * unlocks it, the child's resets the manager to stopped and unlocks it. */
opFork:
        atomic {
            forks = true;
            if
            :: true ->                  /* the model follows the parent */
#ifndef PLANT_FORK_WITHOUT_HANDLERS
                lock(mtx);
                unlock(mtx)
#else
                skip
#endif
            :: true ->                  /* the model follows the child */
#ifndef PLANT_FORK_WITHOUT_HANDLERS
                lock(mtx);
#endif
                forker = _pid;          /* first: `forked` makes the other threads go */
                forked = true;
#ifndef PLANT_FORK_WITHOUT_HANDLERS
                exitFlag = true;
                pollingId = NONE;
                joinable = false;       /* the parent's thread object forgotten: an empty one */
                isRunning = false;
                waitE = 0;              /* the condition variables made anew */
                waitS = 0;
                if
                :: !inEntryNow -> emtx = NONE   /* made anew */
                :: inEntryNow                   /* this thread holds it */
                fi;
                /* the parent's polling thread and its link are not in the child */
                live = 0;
                inRun = 0;
                linkOn = false;
                joining = false;
                unlock(mtx)
#else
                skip
#endif
            fi
        };
        ALONE_IN_CHILD;                 /* the parent's other threads are not in the child */
        if
        :: retFork == R_TOP -> retFork = 0; goto top
#ifdef REGENTRY
        :: retFork == R_ENTRY -> retFork = 0; goto regEntryForked
#endif
#ifdef DELIVERY
        :: retFork == R_REPORT -> retFork = 0; goto reportForked
#endif
        fi;
#endif

#if defined(UNWIND)
/* The host ended this thread inside the library (cancelled in a stop's wait, pthread_exit in
 * the entry function): its operations end here. */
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
