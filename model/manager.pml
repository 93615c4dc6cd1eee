/*
 * The start/stop protocol of CamColorSensorManager (src/color_sensor/CamColorSensorManager.cpp),
 * as a Promela model for SPIN. One process per C++ thread: NHOSTS host threads, each running up
 * to NOPS operations chosen freely, and one process per polling thread a start creates.
 *
 * What stands for what:
 *   mtx            m_eventMutex, as the id of its owner; locking it twice on one thread asserts
 *   exitFlag       m_exitEventLoop (atomic)
 *   pollingId      m_pollingThreadId (atomic), a process id or NONE
 *   isRunning, startCount    m_isRunning, m_startCount
 *   thrGen, joinable         m_eventLoopThread: the generation of the thread object it holds
 *                  (0: null) and whether that std::thread is joinable; replacing or destroying a
 *                  joinable one asserts (std::terminate)
 *   waitE, waitS   the waiters of m_eventCond and m_stopDoneCond, one bit per process;
 *                  notify_one clears one bit of the waiters' choice, notify_all clears them all
 *   linkOn         the camera stack's link: enableLink and disableLink must alternate
 *
 * A wait unlocks and waits in one step, then wakes on a notification, a timeout (wait_for only)
 * or a spurious wake, and locks again. Timeouts and spurious wakes are bounded per waiter
 * (TIMEOUTS, SPURIOUS), so every run is finite. Sequential consistency is assumed throughout.
 *
 * Configuration (spin -D...): NHOSTS, NOPS, TIMEOUTS, SPURIOUS, and the optional behaviours
 *   FAILCREATE  a thread creation may fail (std::system_error)
 *   CALLIN      camera-stack operations and the client callback call back into the manager
 *   REGENTRY    hosts register entry functions (each fills a slot of its own)
 *   DTOR        host 0 may run the destructor (process exit) while the others still call in
 *   EXITCB      the client callback may call exit(): the destructor runs on the polling thread
 *   HOSTRUN     a host thread calls the exported Run()
 * PLANT_* switches put faults back; each must be found (tools/check-model.sh).
 *
 * Statements that no configuration reaches are marked "@unreached <name>"; the names are listed
 * in tools/check-model.sh and the README.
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
#define MAXGEN (NHOSTS * NOPS + 1)
#define BIT(p) (1 << (p))

byte mtx = NONE;
bool exitFlag = true;
byte pollingId = NONE;
bool isRunning = false;
byte startCount = 0;
byte thrGen = 0;
bool joinable = false;
bool joining = false;
int waitE = 0;
int waitS = 0;

/* Observers: not in the C++ object. */
bool linkOn = false;
byte live = 0;          /* polling threads created and not yet returned */
byte inRun = 0;         /* threads inside Run holding or waiting for the lock after it */
bit ended[MAXGEN];      /* the polling thread of generation g has returned */
byte hostsDone = 0;
bool exited = false;    /* the process has gone (exit() finished the manager's destructor) */
#ifdef REGENTRY
byte table = 0;         /* m_camxColorSensorEntry: slot h is bit h */
byte wrote = 0;         /* entry functions that have run to their install */
#endif

#define done (hostsDone == NHOSTS || exited)

inline lock(m) {
    assert(m != _pid);                  /* no thread locks a mutex twice */
    atomic { m == NONE -> m = _pid }
}

inline unlock(m) {
    assert(m == _pid);
    m = NONE
}

/* notify_one: clears the bit of one waiter, of the scheduler's choice; nothing without waiters. */
inline notifyOne(w) {
    atomic {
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

inline enableLink() {
    assert(mtx == _pid && !linkOn);
    linkOn = true;
#ifdef CALLIN
    callIn();
#endif
}

inline disableLink() {
    assert(mtx == _pid && linkOn);
    linkOn = false;
#ifdef CALLIN
    callIn();
#endif
}

/* The destructor, reached by exit() from inside the client callback: UnInitInner refuses, the
 * thread object is detached, the members are destroyed and the process ends. */
inline exitInCallback() {
    callIn();
    assert(pollingId == _pid && joinable);
    atomic { joinable = false; exited = true }
}

/* ProcessCamColorSensorData: getData and the client callback, with the lock held. */
inline poll() {
    assert(mtx == _pid && linkOn);
#ifdef CALLIN
    callIn();
#endif
#ifdef EXITCB
    if
    :: true
    :: true -> exitInCallback()
    fi;
#endif
}

/* wait_for(350 ms) on m_eventCond: unlock and wait, wake, lock again. */
inline waitForEvent() {
    atomic { waitE = waitE | BIT(_pid); unlock(mtx) }
end_idle:
    if
    :: (waitE & BIT(_pid)) == 0                                 /* notified */
    :: atomic { (waitE & BIT(_pid)) != 0 && tmo > 0 -> tmo--; waitE = waitE & ~BIT(_pid) }
    :: atomic { (waitE & BIT(_pid)) != 0 && spur > 0 -> spur--; waitE = waitE & ~BIT(_pid) }
    fi;
    lock(mtx)
}

/* The body of Run after its refusal test. */
inline runBody() {
    lock(mtx);
    pollingId = _pid;
    inRun++;
    assert(inRun == 1);                 /* never two threads inside Run */
    enableLink();
    do
    :: exitFlag -> break
    :: !exitFlag -> poll(); waitForEvent()
    od;
    disableLink();
    pollingId = NONE;
    inRun--;
    unlock(mtx)
}

proctype Poller(byte gen) {
    byte tmo = TIMEOUTS;
    byte spur = SPURIOUS;
    {
        runBody();
        atomic { live--; ended[gen] = 1 }
    } unless { exited }
}

/* --- Host operations ------------------------------------------------------------------------ */

/* StartEventLoopThread (EnableNCSLink's check of the table is a lock and unlock with nothing of
 * the protocol between them, and is left out). */
inline start() {
    lock(mtx);
    if
    :: isRunning
    :: !isRunning ->
        isRunning = true;
        exitFlag = false;
        if
        :: true ->
            assert(!joinable);          /* replacing a joinable std::thread: std::terminate */
            assert(live == 0);          /* never two polling threads */
            atomic {
                startCount++;
                thrGen = startCount;
                joinable = true;
                live++;
                run Poller(thrGen)
            }
#ifdef FAILCREATE
        :: true -> isRunning = false    /* no thread could be created */
#endif
        fi
    fi;
    unlock(mtx)
}

/* JoinPollingThread on the pointer read under the lock. */
inline join(g) {
    assert(thrGen == g && joinable);    /* the object still exists and holds a thread */
    atomic { assert(!joining); joining = true }
    atomic { ended[g] -> assert(thrGen == g); joinable = false; joining = false }
}

/* StopEventLoopThread. */
inline stop() {
    lock(mtx);
    if
    :: !isRunning
    :: isRunning ->
        sStart = startCount;
        sThr = thrGen;
        if
        :: exitFlag ->
            /* another stop joins: wait for it, but not for a start that came after its join */
            do
#ifdef PLANT_SECOND_STOP_IGNORES_NEWER_START
            :: isRunning ->
#else
            :: isRunning && startCount == sStart ->
#endif
                atomic { waitS = waitS | BIT(_pid); unlock(mtx) }
                if
                :: (waitS & BIT(_pid)) == 0
                :: atomic { (waitS & BIT(_pid)) != 0 && spur > 0 -> spur--; waitS = waitS & ~BIT(_pid) }
                fi;
                lock(mtx)
#ifdef PLANT_SECOND_STOP_IGNORES_NEWER_START
            :: !isRunning -> break
#else
            :: !(isRunning && startCount == sStart) -> break
#endif
            od
        :: !exitFlag ->
            exitFlag = true;
            notifyOne(waitE);
            unlock(mtx);
            join(sThr);
            lock(mtx);
            isRunning = false;
            waitS = 0                   /* notify_all */
        fi;
        /* a stop that found a running thread returns once it has ended or a newer start began */
        assert(ended[sThr] || startCount != sStart);
        sStart = 0;
        sThr = 0
    fi;
    unlock(mtx)
}

/* UnInitInner (UnInit adds only its refusal test). */
inline uninit() {
    lock(mtx);
    uBefore = startCount;
    unlock(mtx);
    stop();
    lock(mtx);
#ifdef PLANT_UNINIT_CLEARS_RUNNING
    isRunning = false;
#else
    if
    :: startCount == uBefore -> isRunning = false
    :: startCount != uBefore    /* a start after the stop owns m_isRunning now */
    fi;
#endif
    unlock(mtx);                /* the client is swapped out under the lock, destroyed after */
    uBefore = 0
}

#ifdef REGENTRY
/* RegisterEntry: copy the table under the lock, run the entry function without it, install. */
inline regEntry() {
    lock(mtx);
    copy = table;
    unlock(mtx);
    copy = copy | BIT(id);
    lock(mtx);
    table = copy;
    unlock(mtx);
    atomic { wrote = wrote | BIT(id); copy = 0 }
}
#endif

#ifdef DTOR
/* ~CamColorSensorManager on a host thread: UnInitInner, then the members are destroyed (the
 * thread object last) and the process ends. */
inline destructor() {
    uninit();
    atomic {
        assert(!joinable);      /* a joinable std::thread destroyed: std::terminate */
        exited = true
    }
}
#endif

proctype Host(byte id) {
    byte n = 0;
    byte sStart = 0, sThr = 0, uBefore = 0, k = 0;
    byte spur = SPURIOUS;
#ifdef REGENTRY
    byte copy = 0;
#endif
#ifdef HOSTRUN
    byte tmo = TIMEOUTS;
#endif
    {
        do
        :: n < NOPS ->
            n++;
            if
            :: true -> start()
            :: true -> stop()
            :: true -> uninit()
#ifdef REGENTRY
            :: true -> regEntry()
#endif
#ifdef HOSTRUN
            :: true -> runBody()        /* Run from a host: no refusal, it polls */
#endif
#ifdef DTOR
            :: id == 0 -> destructor()
#endif
            fi
        :: n >= NOPS -> break
        od;
        hostsDone++
    } unless { exited }
}

init {
    atomic {
        byte i = 0;
        do
        :: i < NHOSTS -> run Host(i); i++
        :: i >= NHOSTS -> break
        od
    }
    done;
#ifdef REGENTRY
    /* every entry function's slot survived the other registrations */
    assert(exited || (table & wrote) == wrote);
#endif
}

/* Every host sequence completes (or the process exits). */
ltl completes { <> done }
