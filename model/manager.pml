/*
 * The concurrency protocol of CamColorSensorManager (src/color_sensor/CamColorSensorManager.cpp)
 * and of the server's core (src/config_server/CamCustomCfgServer.cpp, src/common/HostCode.h), as a
 * Promela model for SPIN. One process per C++ thread: NHOSTS host threads, each running up to NOPS
 * operations chosen freely, one process per polling thread a start creates, and, in the child of a
 * fork from the polling thread, a host thread born there. The concurrency map at the top of the
 * manager's source is what this follows.
 *
 * What stands for what:
 *   mtx            m_eventMutex, as the id of its owner; locking it twice on one thread asserts.
 *                  m_stateMutex and the library's wait mutex (which guards the server's core) are leaves, taken only inside steps
 *                  that are atomic here, so they are always free between steps and the fork's
 *                  prepare handler never waits for them
 *   emtx           m_entryMutex (the entry function's turn), likewise
 *   exitFlag       m_exitEventLoop (atomic)
 *   pollingId      m_pollingThreadId (atomic), a process id or NONE
 *   isRunning, startCount, destructorBegun    the members of those names
 *   thrGen, joinable   m_eventLoopThread: the generation of the thread object it holds (0: null)
 *                  and whether that std::thread is joinable; replacing or destroying a joinable
 *                  one asserts (std::terminate)
 *   waitE, waitS, waitC   the waiters of m_eventCond, m_stopDoneCond and g_waitChanged, one
 *                  bit per process; notify_one clears the bit of one
 *                  waiter of the scheduler's choice, notify_all clears them all. A waiter tests
 *                  its condition and sets its bit in one step (under the mutex), is woken when its
 *                  bit is cleared, and tests again in the step that relocks
 *   table, tableBefore, entryInProgress   m_camxColorSensorEntry (host h's entry function fills
 *                  slot h in two stores with no lock: HALF(h) first, then BIT(h)),
 *                  m_tableBeforeEntry, m_activeTable (entryInProgress: it points to
 *                  m_tableBeforeEntry)
 *   closing        camcfg::Closing::Begun(); Begin stores it, then wakes the core's waiters in a
 *                  step of its own
 *   rh[t], rw[p]   the record (src/common/WaitGraph.h, under g_waitMutex, which also guards
 *                  the server's core): rh[t] the threads holding thing t (one bit per process; the
 *                  things: T_EVENT m_eventMutex, held by the polling thread for the whole of
 *                  Run; T_LIFE the polling thread's life; T_ENTRY the entry turn; T_STOPDONE the
 *                  stop that joins; T_TORCH the torch turn; T_SLOT(s) slot s's registration
 *                  turn; T_NODE(c) a call in progress of node c), rw[p] what thread p waits for
 *                  (NONE: nothing; recorded only by a thread that holds something)
 *   held           (a local of each process) the thread's ThreadRecord::held
 *   nwaiters, waitC   g_waits.waiters and the waiters of g_waitChanged (one bit per process)
 *   blk[p], lifeMask, stopper   observers: what thread p is really blocked on (whether the
 *                  record has it or not; only for a thread that holds something, as only such a
 *                  thread can be waited for), the polling threads alive, the stop that joins. With the protocol's own
 *                  state (mtx, emtx, torchHolder, the slots' queues, frD/frT) they give who
 *                  really holds each thing, from which each give-up is checked (realCycle)
 *   frD[p], frT[p] thread p's call in progress of a data or torch callable (a thread has at most
 *                  one of each here: a nested data report is not modelled, a nested torch
 *                  report runs in one step)
 *   cur[s]         the node a slot of the singleton server holds (data nodes 0..2, torch nodes
 *                  3..5; NOCB for none); calls[c], owned[c] the node's fields
 *   torchBusy, torchHolder   the torch turn; mem the torch memory (NOMEM: nothing
 *                  remembered); cleared stands for the clear count compared with the turn's copy
 *                  (only the turn's holder compares it, so one flag that the turn resets will do)
 *   regQ           the core's list of registrations, per slot in the order they came (QLEN
 *                  places each); the first holds the slot's turn. The slot's member mutex is held
 *                  only inside the swap's step, so it is always free between steps: left out
 *   gate           core.deliveryTarget is the singleton server
 *   hlock          a mutex of the host's that the data callback takes
 *   linkOn         the camera stack's link: enableLink and disableLink must alternate
 *
 * The server's core is one mutex: every stretch of code under it is one atomic step. A wait on its
 * condition variable (WaitUntil) is that step up to the wait, blocked inside the atomic block
 * until its bit is cleared, and then the step that relocks, tests again and goes on under the
 * mutex. The data and torch callbacks' bodies, a replaced callable's destructor and the gaps
 * between the core's steps are steps of their own, so a poll that delivers is stepped as the code
 * is: the gate and the call's count, the delivery's opening line, the callback, the call's end.
 * A poll without the server is one atomic step (all it touches m_eventMutex guards).
 *
 * m_eventCond and m_stopDoneCond waits unlock and wait in one step, then wake on a notification, a
 * timeout (wait_for only) or a spurious wake, and lock again. Timeouts and spurious wakes are
 * bounded per waiter (TIMEOUTS, SPURIOUS), so every run is finite; the core's waits have none (a
 * spurious wake there only tests again, and no wait may need one). Memory is sequentially
 * consistent.
 *
 * A host thread runs its operations as subroutines (a label, and a return variable saying where
 * to go back), so that each C++ operation exists once in a process type: a branch that one caller
 * can never take is then still reached through another, and SPIN's list of unreached statements
 * means what it says.
 *
 * Configuration (spin -D...): NHOSTS, NOPS, TIMEOUTS, SPURIOUS, and the optional behaviours
 *   FAILCREATE  a thread creation may fail (std::system_error)
 *   CALLIN      camera-stack operations and the client callback call back into the manager
 *               (refused on the polling thread); the torch and data callbacks on host threads,
 *               a replaced callable's destructor and the entry function stop or start the link
 *               (which works there); the client that the destructor destroys starts the link
 *   REGENTRY    hosts register entry functions (each fills a slot of its own; one may throw),
 *               called with no lock while polls go on; with CALLIN one registers again from
 *               inside (a slot of its own) and starts or stops the link from inside
 *   DTOR        host 0 may run the destructors (exit()) while the others still call in, in
 *               either order (with the server: the manager's first, or the server's first when
 *               the host made the manager first); with DELIVERY or TORCH also from inside a
 *               server callback on host 0
 *   EXITCB      exit() on the polling thread: in the client callback, or in disableLink
 *   HOSTRUN     a host thread calls the exported Run()
 *   UNWIND      host code ends a thread inside the library (pthread_exit in a callback or a
 *               camera-stack operation, enableLink included, or in the entry function;
 *               cancellation in a wait), as glibc with libstdc++ does; Android's C library has no
 *               cancellation and does not unwind
 *   FORK        fork() from a host thread, from the entry function, from a server callback on a
 *               host thread or from the client callback; the model follows the parent or the
 *               child; in the child of the polling thread's fork a host thread is born that runs
 *               operations of its own (a start there meets the forking poller still polling)
 *   DELIVERY    the server's data slot: each poll delivers through the gate to the data
 *               callback, and a host thread calls ReportColorSensorData
 *   HOSTLOCK    (with DELIVERY) the data callback takes a host mutex that a host thread holds
 *               across fork() (or that the host's own atfork prepare handler takes)
 *   TORCH       the server's torch slot: getData and the data callback on the polling thread,
 *               the data callback on a host thread and the entry function report a torch status,
 *               and a host thread calls ReportTorchModeStatus; hosts' starts and stops are the
 *               server's (they clear the torch memory first)
 *   TORCHMEM    (with TORCH) reports of either status, callbacks that change *status, and a
 *               report from inside the torch callback (nested, within the turn)
 *   REGCB       hosts (top level and inside callbacks) and the data callback on the polling
 *               thread register new callables (REGS per slot) while calls of the old one run
 *   HANG        (with DTOR) a torch or data callback on a host thread other than host 0 never
 *               returns; host 0 then only calls exit(), which must still end the process
 *   FORK_TOP_ONLY  (with FORK) fork() only from a host thread outside any callback or entry
 *               function: a planted fault that is found then is found in that case alone
 *   CHILD_CLOSING_IS_FAULT  (with FORK) a fork's child forked while another thread's exit()
 *               runs the destructors is held to the guarantees of a process that is not
 *               closing (the child forgets that closing; PLANT_CHILD_INHERITS_CLOSING keeps it)
 * PLANT_* switches put old or wrong behaviour back; each must be found (tools/check-model.sh).
 *
 * The cycle test (wouldClose) walks the record as WouldCloseLocked does; the three waits that may
 * give up (the torch turn, a registration's turn, the drain of a replaced callable's calls) run it
 * when they begin and again each time they wake, and every hold, release and recorded wait
 * notifies the waiters, except a call's begin (of a slot's current callable, which nobody waits
 * for) and the end of a call of a callable still in its slot (holdRecQuiet, releaseRecQuiet). A wait for m_eventMutex, m_entryMutex or a join is recorded in the step
 * that blocks on it (the stretch where it is recorded and the mutex is free changes nothing a
 * cycle test sees). The second stop's wait records m_eventMutex too (rw2: alsoWaitsFor), the lock
 * its condition variable takes again when it wakes.
 *
 * Checked, in every interleaving: no deadlock (also with no timeouts and no spurious wakes);
 * never two polling threads or two threads inside Run; enableLink and disableLink alternate,
 * under the lock, and disableLink comes on every way out of Run, enableLink's own unwinding
 * included; a stop that found a running thread returns once it has ended or a newer start began;
 * no joinable thread object replaced or destroyed, none detached while a stop joins it; no mutex
 * taken twice by one thread; a poll never sees a half-filled table (also in a fork's child); no
 * entry function's slot lost to a concurrent, nested or throwing one; every call back in from the
 * polling thread refused; the server: no callable destroyed while a thread has a call of it in
 * progress, none called after the registration that replaced it returned unless that registration
 * gave up at a cycle (its calls in progress then go on) or closing began; every give-up (a
 * dropped torch report, a refused registration, a late destruction) only where the threads, as
 * they really are, wait in a cycle through the giving-up thread, or at closing; a replaced
 * callable destroyed before its slot is free for the next
 * registration; none left undestroyed once its last call ended; never two torch callbacks at
 * once; the torch memory always what the rule gives (the status as re-read after the callback of
 * the latest report that began after the latest clear, else nothing): so the callback comes iff
 * *status differs from it, and a clear is never undone by a report in flight; no delivery that
 * began after the server's destructor writes a line; UnInitInner's old write of m_isRunning would
 * change nothing; and, as LTL, every host sequence completes (not with HANG). Not modelled: log
 * lines other than the delivery's opening one; a host's own server or manager instance
 * (independent of the singletons); ReportColorSensorData nested inside a data call; the
 * refusals that test only the calling thread's own state (a registration inside a replaced
 * callable's destructor, a null status or callable); RegisterEntry
 * and the registrations from other places than those listed above (a host calls RegisterEntry at
 * the top of its sequence only, so it holds nothing there); host code in the destructor of a
 * callable that its last call or the server's destructor destroys (only a registration's
 * destructor runs host code here); the table's slots as pointers (an entry function fills whole
 * slots, none null); cancellation inside the server's waits (held off there); the core's table of
 * registrations as a fixed array (one entry per slot here); what threads do after the destructors
 * (the process counts as gone); weak memory ordering; the limits the headers state (host code that
 * waits for a thread needing the lock it runs under, a stalling log backend, an entry function
 * waiting for another RegisterEntry, a registration holding a host lock the running callback
 * takes).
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
#ifndef REGS
#define REGS 1
#endif

#if defined(DELIVERY) || defined(TORCH)
#define SERVER
#endif

#define NONE 255
#define GONE 254       /* a holder that is not in a fork's child */
#define NOCB 255
#define NOMEM 2        /* the torch memory: nothing remembered */
#define MAXGEN (NHOSTS * NOPS + 4)
#define MAXP 8
#define NNODES 6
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
byte emtx = NONE;
byte table = 0;
byte tableBefore = 0;
bool entryInProgress = false;
#endif
#ifdef SERVER
/* The things a thread may hold, by id (the addresses a Hold names). */
#define T_EVENT 0       /* m_eventMutex, held by the polling thread for the whole of Run */
#define T_LIFE 1        /* &m_pollingThreadId: a polling thread's life (a join waits for it) */
#define T_ENTRY 2       /* &m_entryMutex: the outermost RegisterEntry's turn */
#define T_STOPDONE 3    /* &m_stopDoneCond: the stop that joins (a second stop waits for it) */
#define T_TORCH 4       /* the torch turn */
#define T_SLOT(s) (5 + (s))     /* &slotMutex: a registration's turn of slot s */
#define T_NODE(c) (7 + (c))     /* a callable's node: a call in progress of it */
#define NTH 13
#define W_DONE 0
#define W_CYCLE 1
#define W_UNCOUNTED 2   /* (PLANT_WAITER_UNCOUNTED_AFTER_WAKE) the count already lowered */
byte rh[NTH];           /* the record's holds: the holders of each thing, one bit per process */
byte rw[MAXP];          /* the record's waits: what each process waits for (NONE: nothing) */
byte rw2[MAXP];         /* and the lock a condition variable's wait takes again (alsoWaitsFor) */
byte nwaiters = 0;      /* g_waits.waiters: the threads waiting on g_waitChanged */
byte frD[MAXP];
byte frT[MAXP];
int waitC = 0;
byte cur[2];
byte calls[NNODES];
bool owned[NNODES];
bool torchBusy = false;
byte torchHolder = NONE;
byte mem = NOMEM;
bool cleared = false;   /* a clear came during the torch turn in progress (for its holder: the
                         * clear count moved since the turn began) */
bool clearedRef = false;  /* the same by the rule: a clear by another thread than the holder */
#define QLEN 2          /* places per slot: REGS registrations at most */
byte regQ[2 * QLEN];    /* the registrations of each slot in the order they came */
bool gate = true;       /* the server's Init opened the delivery to it before the run */
/* scratch of the cycle tests, always 0 between steps */
byte wcR = 0, wcK = 0, tcR = 0, tcO = 0, tcK = 0, tcJ = 0, tcT = 0;
bool wcC = false;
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
#ifdef SERVER
bit made[NNODES];       /* the node exists (or existed) */
bit destroyed[NNODES];
bit dropping[NNODES];   /* its last call ended and is about to destroy it */
bit retired[NNODES];    /* the registration that replaced it returned */
int runm[NNODES];       /* the threads inside its callable, one bit per process */
byte torchIn = 0;       /* torch callbacks running */
byte memRef = NOMEM;    /* the torch memory as the rule gives it */
bool disposed = false;  /* the server's destructor has begun */
bool xDtor[2];          /* a replaced callable of the slot is being destroyed */
byte regsBegun[2];      /* registrations begun, per slot (REGS at most) */
byte nextNode[2];       /* the next node a registration of the slot makes */
byte blk[MAXP];         /* what each process is blocked on (NONE: nothing), recorded or not */
byte lifeMask = 0;      /* the polling threads alive */
byte stopper = NONE;    /* the stop that joins, from its request to its end */
#define LIFE_BEGIN lifeMask = lifeMask | BIT(_pid); holdRec(T_LIFE)
#define LIFE_END lifeMask = lifeMask & ~BIT(_pid); releaseRec(T_LIFE)
#else
#define LIFE_BEGIN skip
#define LIFE_END skip
#endif
byte closer = NONE;     /* the thread that began the closing (Closing::Begin) */
#ifdef FORK
bool forks = false;     /* one fork per run */
bool forked = false;    /* the model follows the child of that fork */
byte forker = NONE;     /* the thread that forked: the child's only thread of the parent's */
bool childOfPoller = false;     /* that thread was the polling thread */
bool forkerDone = false;
bool inheritedClosing = false;  /* the child was forked while the parent's exit was closing */
byte childHosts = 0;    /* host threads born in the child and not yet done */
byte threads = 0;       /* host and polling threads alive: the child goes on once the rest went */
#define THREAD_BORN if :: !forked -> threads++ :: else fi     /* threads of the parent's */
#define THREAD_GONE if :: !born -> threads-- :: else fi
#define ALONE_IN_CHILD (!(forked && forker == _pid) || threads == 1)
#define done (hostsDone == NHOSTS || exited || (forkerDone && childHosts == 0))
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

/* Closing::ChildAfterFork: the child of a fork is closing only if its own thread began the
 * closing; with PLANT_CHILD_INHERITS_CLOSING it keeps another thread's. */
#ifdef PLANT_CHILD_INHERITS_CLOSING
#define CHILD_CLOSING() inheritedClosing = (closing && closer != _pid)
#else
#define CHILD_CLOSING() if :: closing && closer != _pid -> closing = false :: else -> skip fi
#endif

#if defined(FORK) && defined(CHILD_CLOSING_IS_FAULT)
#define CLOSING_HERE (closing && !inheritedClosing)
#else
#define CLOSING_HERE closing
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

#ifdef PLANT_START_IGNORES_POLLING_ID
#define THREAD_IN_RUN false
#else
#define THREAD_IN_RUN (pollingId != NONE)
#endif

/* The table a poll uses: m_tableBeforeEntry while an entry function writes the table. */
#ifdef REGENTRY
#ifdef PLANT_POLL_USES_LIVE_TABLE
#define ACTIVE_TABLE table
#else
#define ACTIVE_TABLE (entryInProgress -> tableBefore : table)
#endif
#endif

/* return points of the host subroutines */
#define R_TOP 1
#define R_UNINIT 2
#define R_DTOR 3
#define R_ENTRY 4
#define R_REPORT 5
#define R_TORCH 6
#define R_TCB 7         /* inside the torch callback */
#define R_DCB 8         /* inside the data callback */
#define R_XDTOR 9       /* inside a replaced callable's destructor */
#define R_GETDATA 10    /* the polling thread: inside getData */
#define R_DATACB 11     /* the polling thread: inside the data callback */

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

/* --- The server's core ------------------------------------------------------------------------ */

#ifdef SERVER
/* NotifyWaitersLocked: notify_all on g_waitChanged, only while the waiter count is above zero. */
inline notifyC() {
    if :: nwaiters > 0 -> waitC = 0 :: else fi
}

/* The record (src/common/WaitGraph.h), under g_waitMutex: HoldLocked and ReleaseLocked for this
 * thread (each notifies the waiters; the Quietly ones do not), `held` its count (holdsSomething:
 * held > 0). */
inline holdRecQuiet(t) {
    assert((rh[t] & BIT(_pid)) == 0);   /* one hold of a thing per thread (the model's record) */
    rh[t] = rh[t] | BIT(_pid);
    held++
}
inline holdRec(t) {
    holdRecQuiet(t);
    notifyC()
}
inline releaseRecQuiet(t) {
    rh[t] = rh[t] & ~BIT(_pid);
    held--
}
inline releaseRec(t) {
    releaseRecQuiet(t);
    notifyC()
}

/* WouldCloseLocked(what) on the record: the threads reached from the holders of `what` through
 * what each waits for; res: this thread is among them. */
inline wouldClose(what, res) {
    wcR = rh[what];
    do
    :: wcK < MAXP ->
        if
        :: (wcR & BIT(wcK)) != 0 && rw[wcK] != NONE &&
           (wcR | rh[rw[wcK]] | (rw2[wcK] != NONE -> rh[rw2[wcK]] : 0)) != wcR ->
            wcR = wcR | rh[rw[wcK]] | (rw2[wcK] != NONE -> rh[rw2[wcK]] : 0);
            wcK = 0
        :: else -> wcK++
        fi
    :: else -> break
    od;
    res = ((wcR & BIT(_pid)) != 0);
    wcR = 0;
    wcK = 0
}

/* The old rule (PLANT_GIVE_UP_ON_WAITING_HOLDER): give up as soon as some holder of `what` is
 * waiting for anything. */
inline holderWaits(what, res) {
    res = false;
    do
    :: wcK < MAXP ->
        if :: (rh[what] & BIT(wcK)) != 0 && rw[wcK] != NONE -> res = true :: else fi;
        wcK++
    :: else -> break
    od;
    wcK = 0
}

#ifdef REGENTRY
#define ENTRY_OWNER (emtx < MAXP -> BIT(emtx) : 0)
#else
#define ENTRY_OWNER 0
#endif

#ifdef PLANT_GIVE_UP_ON_WAITING_HOLDER
#define CYCLE_TEST(what, res) holderWaits(what, res)
#else
#define CYCLE_TEST(what, res) wouldClose(what, res)
#endif

/* Who really holds thing t, from the protocol's own state (not from the record): the owner of
 * m_eventMutex or m_entryMutex, the living polling threads, the stop that joins (and, since a
 * second stop's wait ends by taking m_eventMutex again, that lock's owner), the torch turn's
 * holder, the first registration of the slot, the threads in a call of the node. */
inline owners(t, o) {
    if
    :: t == T_EVENT -> o = (mtx < MAXP -> BIT(mtx) : 0)
    :: t == T_LIFE -> o = lifeMask
    :: t == T_ENTRY -> o = ENTRY_OWNER     /* @unreached entry-turn-holds-nothing */
    :: t == T_STOPDONE ->               /* the joining stop, then m_eventMutex taken again */
        o = (stopper < MAXP -> BIT(stopper) : 0) | (mtx < MAXP -> BIT(mtx) : 0)
    :: t == T_TORCH -> o = ((torchBusy && torchHolder < MAXP) -> BIT(torchHolder) : 0)
    :: t == T_SLOT(0) -> o = (regQ[0] < MAXP -> BIT(regQ[0]) : 0)
    :: t == T_SLOT(1) -> o = (regQ[QLEN] < MAXP -> BIT(regQ[QLEN]) : 0)  /* @unreached torch-slot-queue */
    :: t >= T_NODE(0) ->
        o = 0;
        do
        :: tcJ < MAXP ->
            if :: frD[tcJ] == t - T_NODE(0) || frT[tcJ] == t - T_NODE(0) -> o = o | BIT(tcJ) :: else fi;
            tcJ++
        :: else -> break
        od;
        tcJ = 0
    fi
}

/* At every give-up: the threads as they really are (what each really holds, what each is
 * blocked on) make a chain from what this thread waits for back to it, or the library closes. */
inline realCycle(what) {
    tcT = what;
    owners(tcT, tcO);
    tcR = tcO;
    do
    :: tcK < MAXP ->
        if
        :: (tcR & BIT(tcK)) != 0 && blk[tcK] != NONE ->
            tcT = blk[tcK];
            owners(tcT, tcO);
            if
            :: (tcR | tcO) != tcR -> tcR = tcR | tcO; tcK = 0
            :: else -> tcK++
            fi
        :: else -> tcK++
        fi
    :: else -> break
    od;
    assert(CLOSING_HERE || (tcR & BIT(_pid)) != 0);     /* given up only at a cycle */
    tcR = 0;
    tcO = 0;
    tcK = 0;
    tcT = 0
}

/* WaitUntilLocked(what, mayGiveUp, done), inside the atomic step that holds g_waitMutex: returns
 * at once if `cond` holds; a thread that holds something and may give up tests for a cycle first
 * and again before each wait (giving up: end = W_CYCLE); a thread that holds something records
 * the wait (notifying); the waiter count; the wait on g_waitChanged until its bit is cleared. The
 * step that follows it goes on under the mutex. blk (the thread is blocked on `what`) is the
 * observers' own. */
inline waitUntil(what, give, cond, rec, end) {
    end = W_DONE;
    if
    :: cond
    :: else ->
        rec = (held > 0);
        if :: rec && give -> CYCLE_TEST(what, wcC) :: else fi;
        if
        :: wcC -> wcC = false; realCycle(what); end = W_CYCLE
        :: else ->
            if :: rec -> blk[_pid] = what; rw[_pid] = what; notifyC() :: else fi;
            nwaiters++;
            do
            :: cond -> break
            :: else ->
                if :: rec && give -> CYCLE_TEST(what, wcC) :: else fi;
                if
                :: wcC -> wcC = false; realCycle(what); end = W_CYCLE; break
                :: else ->
                    waitC = waitC | BIT(_pid);
                    (waitC & BIT(_pid)) == 0
#ifdef PLANT_WAITER_UNCOUNTED_AFTER_WAKE
                    ;   /* the count lowered after the first wake instead of after the loop */
                    if :: (end & W_UNCOUNTED) == 0 -> nwaiters--; end = end | W_UNCOUNTED :: else fi
#endif
                fi
            od;
#ifdef PLANT_WAITER_UNCOUNTED_AFTER_WAKE
            if :: (end & W_UNCOUNTED) != 0 -> end = end & ~W_UNCOUNTED :: else -> nwaiters-- fi;
#else
            nwaiters--;
#endif
            blk[_pid] = NONE;
#ifndef PLANT_GIVE_UP_KEEPS_WAIT
            if :: rec -> rw[_pid] = NONE :: else fi
#else
            if :: rec && end != W_CYCLE -> rw[_pid] = NONE :: else fi
#endif
        fi;
        rec = false
    fi
}

/* WaitScope around a lock (EventLock::Lock, the entry turn's lock) inside its step: a thread
 * that holds something and finds the mutex taken records the wait (notifying) and blocks; the
 * record loses it once the lock is taken. (The wait is observable only while the mutex is taken:
 * the stretch where it is recorded and the mutex free is left out.) */
inline lockRec(m, t) {
    if
    :: m != NONE && m != _pid && held > 0 ->  /* @unreached entry-turn-holds-nothing */
        blk[_pid] = t;     /* @unreached entry-turn-holds-nothing */
#ifdef PLANT_WAIT_RECORDED_AFTER_NOTIFY
        rw[_pid] = t                    /* the notify came in a step before */
#else
        rw[_pid] = t; notifyC()         /* @unreached entry-turn-holds-nothing */
#endif
    :: else
    fi;
    lock(m);
    blk[_pid] = NONE;
    rw[_pid] = NONE
}

/* Call::BeginLocked and EndLocked, under g_waitMutex: the count on the node and the call's hold
 * of it; at the end the node to destroy after the mutex is released, if its slot dropped it and
 * this was its last call. */
inline callBegin(node, fr) {
    assert(!destroyed[node] && owned[node] && !retired[node]);
    calls[node]++;
    fr = node;
    holdRecQuiet(T_NODE(node))          /* a slot's current callable: nobody waits for it */
}
inline callEnd(node, fr, drop) {
    drop = NOCB;
    if
    :: node != NOCB ->
        assert(fr == node);
        fr = NOCB;
#ifndef PLANT_CALL_END_WITHOUT_NOTIFY
        /* a replaced callable's calls may be waited for; a slot's current one's are not */
        if
        :: node != cur[0] && node != cur[1] -> releaseRec(T_NODE(node))
        :: else -> releaseRecQuiet(T_NODE(node))
        fi;
#else
        releaseRecQuiet(T_NODE(node));
#endif
        calls[node]--;
        if
#ifndef PLANT_LAST_CALL_KEEPS_NODE
        :: calls[node] == 0 && !owned[node] -> drop = node; dropping[node] = 1
#endif
        :: else
        fi
    :: else
    fi
}

/* Destroy (host code: the callable's destructor), after g_waitMutex is released; in the
 * step of the call's end (no other thread can reach a node that its slot dropped and whose calls
 * all ended). */
inline destroyNode(drop) {
    if
    :: drop != NOCB ->
        assert(calls[drop] == 0 && runm[drop] == 0 && !destroyed[drop]);
        destroyed[drop] = 1;
        dropping[drop] = 0;
        drop = NOCB
    :: else
    fi
}

/* The callable's body entered and left (CallHostCallback). */
inline enterCb(node) {
    /* once closing has begun a registration no longer waits for calls in progress (with
     * CHILD_CLOSING_IS_FAULT: not in a fork's child, which never exits through that closing) */
    assert(!destroyed[node] && (!retired[node] || CLOSING_HERE) && (runm[node] & BIT(_pid)) == 0);
    runm[node] = runm[node] | BIT(_pid)
}
inline leaveCb(node) {
    runm[node] = runm[node] & ~BIT(_pid)
}

/* No node left alive that nothing will destroy (checked where no thread is between a call's end
 * and its destruction of the node). */
inline noLeak() {
    k = 0;
    do
    :: k < NNODES ->
        assert(!(made[k] && !owned[k] && calls[k] == 0 && !destroyed[k] && !dropping[k]));
        k++
    :: else -> k = 0; break
    od
}

#ifdef PLANT_TORCH_NEVER_GIVES_UP
#define TORCH_GIVES_UP false
#else
#define TORCH_GIVES_UP true
#endif
#ifdef PLANT_TORCH_IGNORES_CLOSING
#define TORCH_DONE (!torchBusy)
#else
#define TORCH_DONE (!torchBusy || closing)
#endif

/* ReportTorchModeStatus's turn: waits while another report's callback runs, until closing, and
 * gives up where waiting would close a cycle (the report is then dropped: got false). In the
 * turn, the callback is called iff *status differs from the memory. */
inline torchTake(st, rec, end, got, node) {
    atomic {
        waitUntil(T_TORCH, TORCH_GIVES_UP, TORCH_DONE, rec, end);
        if
        :: end == W_DONE && !torchBusy ->
            torchBusy = true;
            torchHolder = _pid;
            holdRec(T_TORCH);
            got = true;
            cleared = false;            /* turn.clears = core.torchMemoryClears */
            clearedRef = false;
            assert(mem == memRef);      /* the memory is what the rule gives */
            node = cur[1];
            if
            :: node != NOCB && st != mem ->
                callBegin(node, frT[_pid]);
#ifdef PLANT_TORCH_MEMORY_NOT_REREAD
                mem = st;               /* remembered before the callback */
#endif
                /* the callback entered (CallHostCallback, after the mutex is released) */
                enterCb(node);
                torchIn++;
                assert(torchIn == 1)    /* one torch callback at a time */
            :: else -> node = NOCB
            fi
        :: else -> got = false; node = NOCB     /* dropped, neither passed on nor remembered */
        fi;
        end = W_DONE
    }
}

/* The turn's release: the call ended, *status re-read and remembered unless a start or stop
 * cleared the memory meanwhile, the turn and its hold released, the waiters notified. */
inline torchRelease(st, node, drop) {
    atomic {
        if :: node != NOCB -> leaveCb(node); torchIn-- :: else fi;
callEnd(node, frT[_pid], drop);
#if defined(PLANT_REPORT_UNDOES_CLEAR)
        mem = st;
#elif defined(PLANT_TORCH_MEMORY_NOT_REREAD)
        if :: !cleared && node == NOCB -> mem = st :: else fi;
#else
        if :: !cleared -> mem = st :: else fi;
#endif
        if :: !clearedRef -> memRef = st :: else fi;
        cleared = false;
        clearedRef = false;
        torchBusy = false;
        torchHolder = NONE;
#ifdef PLANT_TORCH_HOLD_KEPT
        if :: node == NOCB -> skip :: else -> releaseRec(T_TORCH) fi;    /* kept without a callback */
#else
        releaseRec(T_TORCH);
#endif
        notifyC();
        node = NOCB;
        destroyNode(drop)
    }
}

/* ReportTorchModeStatus from inside the torch callback, on the holder's thread: within the turn,
 * in one step (its own callback changes nothing but *status here): compared with the memory,
 * the callback (nested) iff the status differs, its re-read status stored. */
inline torchNested(st2) {
    atomic {
        assert(torchBusy && torchHolder == _pid);
        if :: st2 = 0 :: st2 = 1 fi;
        assert(mem == memRef);
        if
        :: cur[1] != NOCB && st2 != mem ->
            assert(!destroyed[cur[1]] && owned[cur[1]] && !retired[cur[1]]);
            if :: true :: st2 = 1 - st2 fi
        :: else
        fi;
        mem = st2;
        memRef = st2;
        st2 = 0
    }
}

/* ClearTorchMemory: every server start and stop, before the manager's operation. A clear by the
 * torch turn's holder (its callback starts or stops the link) does not count against that report,
 * which re-reads *status after its callback and remembers it, as every report does; one by another
 * thread wins over the report in flight. PLANT_OWN_CLEAR_WINS: the holder's own clear wins too. */
inline clearTorch() {
    atomic {
        mem = NOMEM;
        memRef = NOMEM;
        if
        :: torchBusy && torchHolder == _pid -> skip
        :: else -> clearedRef = true
        fi;
#ifdef PLANT_OWN_CLEAR_WINS
        cleared = true
#else
        if
        :: torchBusy && torchHolder == _pid -> skip
        :: else -> cleared = true
        fi
#endif
    }
}

/* The core's list of registrations, one FIFO per slot here (QLEN places): appended, left. */
inline enqueue(s) {
    k = 0;
    do
    :: regQ[s * QLEN + k] == NONE -> regQ[s * QLEN + k] = _pid; break
    :: else -> k++; assert(k < QLEN)
    od;
    k = 0
}
inline dequeue(s) {
    k = 0;
    do
    :: k < QLEN && regQ[s * QLEN + k] != _pid -> k++
    :: else -> break
    od;
    assert(k < QLEN);
    do
    :: k + 1 < QLEN -> regQ[s * QLEN + k] = regQ[s * QLEN + k + 1]; k++
    :: else -> regQ[s * QLEN + k] = NONE; break
    od;
    k = 0
}

#ifdef PLANT_REG_TURN_NEVER_GIVES_UP
#define REG_GIVES_UP false
#else
#define REG_GIVES_UP true
#endif
#ifdef PLANT_DRAIN_NEVER_GIVES_UP
#define DRAIN_GIVES_UP false
#else
#define DRAIN_GIVES_UP true
#endif

/* Replace's first half: the registration turn (queued; the first of the slot's registrations
 * holds it; given up at a cycle or at closing, the fresh node destroyed), the swap under the
 * slot's mutex and the core's (the slot's mutex is held for that step alone, so never contended:
 * left out), and the wait for the replaced node's calls in progress, given up at a cycle or at
 * closing (its last call destroys it then). Leaves `old` the node to destroy now (NOCB when there
 * is none or its last call will). A registration after the singleton's destructor began leaves
 * it alone (tested at the turn and again at the swap). */
inline regTake(s, rec, end, got, fresh, rep, old) {
    atomic {
        if
        :: disposed -> got = false
        :: else ->
            enqueue(s);
            waitUntil(T_SLOT(s), REG_GIVES_UP, (regQ[s * QLEN] == _pid || closing), rec, end);
            if
            :: end == W_DONE && regQ[s * QLEN] == _pid -> holdRec(T_SLOT(s)); got = true
            :: else -> got = false; dequeue(s); notifyC()       /* refused */
            fi;
            end = W_DONE
        fi
    };
    if
    :: got ->
        atomic {
            assert(!xDtor[s]);          /* the last replaced callable is gone before the next swap */
            if
            :: disposed -> rep = NOCB; old = NOCB       /* the fresh node destroyed */
            :: else ->
                fresh = nextNode[s];
                nextNode[s]++;
                made[fresh] = 1;
                owned[fresh] = true;
                rep = cur[s];
                cur[s] = fresh;
                old = rep
            fi
        };
        if
        :: old != NOCB ->
            atomic {
#ifndef PLANT_REGISTRATION_DOES_NOT_DRAIN
                waitUntil(T_NODE(old), DRAIN_GIVES_UP, (calls[old] == 0 || closing), rec, end);
#endif
                if
                :: calls[old] > 0 ->
#ifdef PLANT_REGISTRATION_DOES_NOT_DRAIN
                    realCycle(T_NODE(old));
#endif
                    /* given up at a cycle: every call in progress of the replaced callable goes
                     * on after the registration returns (at closing: only where closing holds) */
                    if :: end == W_CYCLE -> rep = NOCB :: else fi;
                    owned[old] = false; old = NOCB     /* its last call destroys it */
                :: else -> owned[old] = false; dropping[old] = 1
                fi;
                end = W_DONE
            }
        :: else
        fi
    :: else
    fi
}

/* The replaced callable's destructor begins and ends (host code, in the slot's turn). */
inline xBegin(s, old) {
    assert(calls[old] == 0 && runm[old] == 0 && !destroyed[old]);
    xDtor[s] = true
}
inline xEnd(s, old) {
    destroyed[old] = 1;
    dropping[old] = 0;
    xDtor[s] = false;
    old = NOCB
}

/* Replace's second half: the registration turn left (LeaveLocked: out of the list, the hold
 * released, the waiters notified). */
inline regRelease(s, rep, fresh) {
    atomic {
        dequeue(s);
        releaseRec(T_SLOT(s));
        notifyC();
        if :: rep != NOCB -> retired[rep] = 1 :: else fi;
        rep = NOCB;
        fresh = NOCB
    }
}

/* Closing::Begin: the store, then the wake of the core's waiters (NotifyWaiters) in a step of its
 * own. */
inline closingBegin() {
#ifdef PLANT_CLOSING_WAKES_FIRST
    atomic { notifyC() };
    atomic { closer = _pid; closing = true }
#else
    atomic { closer = _pid; closing = true };
    atomic { notifyC() }
#endif
}

/* The server's destructor: the gate closed to it, its nodes taken out; those with no calls
 * destroyed, the rest left to their last call. Only g_waitMutex. */
inline serverDispose() {
    atomic {
        gate = false;
        disposed = true;
        k = cur[0];
        cur[0] = NOCB;
        if
        :: k != NOCB ->
#ifndef PLANT_SERVER_DTOR_DESTROYS_CALLABLE
            owned[k] = false;
            if :: calls[k] == 0 -> assert(runm[k] == 0); destroyed[k] = 1 :: else fi
#else
            owned[k] = false; assert(runm[k] == 0); destroyed[k] = 1
#endif
        :: else
        fi;
        k = cur[1];
        cur[1] = NOCB;
        if
        :: k != NOCB ->
#ifndef PLANT_SERVER_DTOR_DESTROYS_CALLABLE
            owned[k] = false;
            if :: calls[k] == 0 -> assert(runm[k] == 0); destroyed[k] = 1 :: else fi
#else
            owned[k] = false; assert(runm[k] == 0); destroyed[k] = 1
#endif
        :: else
        fi;
        k = 0
    }
}

/* The fork's child handlers, for the forking thread: the record keeps this thread's holds alone
 * and nobody waits (ForgetOtherThreadsLocked, g_waitChanged made anew); the torch turn stays taken
 * only if this thread holds it; other threads' registrations leave the list (their slot mutexes
 * made anew); each node's calls are recounted from this thread's holds. */
inline serverChild() {
#ifndef PLANT_CHILD_KEEPS_TURN
    if :: torchBusy && torchHolder != _pid -> torchBusy = false; torchHolder = NONE :: else fi;
#else
    if :: torchBusy && torchHolder != _pid -> torchHolder = GONE :: else fi;
#endif
    k = 0;
    do
    :: k < 2 * QLEN ->
#ifndef PLANT_CHILD_KEEPS_REGISTRATION
        if
        :: regQ[k] != _pid && regQ[k] != NONE ->      /* out of the list: the rest moves up */
            tcJ = k;
            do
            :: (tcJ + 1) % QLEN != 0 -> regQ[tcJ] = regQ[tcJ + 1]; tcJ++
            :: else -> regQ[tcJ] = NONE; break
            od;
            tcJ = 0
        :: else -> k++
        fi
#else
        if :: regQ[k] != _pid && regQ[k] != NONE -> regQ[k] = GONE :: else fi;
        k++
#endif
    :: else -> break
    od;
    xDtor[0] = xDtor[0] && regQ[0] == _pid;
    xDtor[1] = xDtor[1] && regQ[QLEN] == _pid;
    k = 0;
    do
    :: k < NTH -> rh[k] = rh[k] & BIT(_pid); k++
    :: else -> break
    od;
    k = 0;
    do
    :: k < NNODES ->
        calls[k] = ((rh[T_NODE(k)] & BIT(_pid)) != 0);
        runm[k] = runm[k] & BIT(_pid);
        dropping[k] = 0;
        /* a node its slot dropped, whose last call ran on a thread not in the child, stays there,
         * never destroyed (the child's copy; nothing calls it) */
        if :: made[k] && !owned[k] && calls[k] == 0 && !destroyed[k] -> made[k] = 0 :: else fi;
        k++
    :: else -> break
    od;
    k = 0;
    do
    :: k < MAXP ->
        if
        :: k != _pid -> frD[k] = NOCB; frT[k] = NOCB; rw[k] = NONE; rw2[k] = NONE; blk[k] = NONE
        :: else
        fi;
        k++
    :: else -> k = 0; break
    od;
    lifeMask = lifeMask & BIT(_pid);
    if :: stopper != _pid -> stopper = NONE :: else fi;
    torchIn = (frT[_pid] != NOCB && (runm[frT[_pid]] & BIT(_pid)) != 0);
    nwaiters = 0;
    waitC = 0
}
#ifdef PLANT_WAIT_RECORDED_AFTER_NOTIFY
#define WAIT_BEGIN(t) if :: held > 0 -> blk[_pid] = t; rw[_pid] = t :: else fi
#else
#define WAIT_BEGIN(t) if :: held > 0 -> blk[_pid] = t; rw[_pid] = t; notifyC() :: else fi
#endif
#define WAIT_END blk[_pid] = NONE; rw[_pid] = NONE; rw2[_pid] = NONE
/* The second stop's wait on m_stopDoneCond ends by locking m_eventMutex again inside the
 * condition variable: after a newer start the polling thread may hold m_eventMutex and wait for
 * this thread (the torch turn it holds). Its WaitScope records both for the whole wait
 * (&m_stopDoneCond, and m_eventMutex as alsoWaitsFor); PLANT_STOP_RELOCK_UNRECORDED leaves the
 * lock out, as the code once did. */
#ifdef PLANT_STOP_RELOCK_UNRECORDED
#define WAIT_BEGIN_STOPDONE WAIT_BEGIN(T_STOPDONE)
#else
#define WAIT_BEGIN_STOPDONE \
    if :: held > 0 -> blk[_pid] = T_STOPDONE; rw[_pid] = T_STOPDONE; rw2[_pid] = T_EVENT; notifyC() \
       :: else fi
#endif
inline stopRelock() {
    if
    :: mtx != NONE && mtx != _pid && held > 0 -> blk[_pid] = T_EVENT
    :: else
    fi;
    lock(mtx);
    if :: held > 0 -> blk[_pid] = T_STOPDONE :: else fi
}
#define STOPPER_BEGIN stopper = _pid; holdRec(T_STOPDONE)
#define STOPPER_END stopper = NONE; releaseRec(T_STOPDONE)
#else
#define WAIT_BEGIN(t) skip
#define WAIT_BEGIN_STOPDONE skip
#define WAIT_END skip
#define STOPPER_BEGIN skip
#define STOPPER_END skip
#define stopRelock() lock(mtx)
#define lockRec(m, t) lock(m)
#define holdRec(t) skip
#define releaseRec(t) skip
#define closingBegin() atomic { closer = _pid; closing = true }
#define serverDispose() skip
#define serverChild() skip
#endif

/* --- The manager's destructor on the polling thread ------------------------------------------ */

/* The manager's destructor on a thread that holds m_eventMutex (the polling thread, in a
 * callback or a camera-stack operation): closing begins, m_destructorBegun is set without
 * locking again, UnInitInner refuses, and a joinable thread object is left to a stop that joins
 * it, or else detached. Then the server's destructor, and the process ends. */
inline dtorHoldingLock() {
    assert(mtx == _pid);
    closingBegin();
    atomic {
#ifndef PLANT_START_AFTER_DESTRUCTOR
        destructorBegun = true;
#endif
        callIn();                       /* UnInitInner refuses */
        if
        :: joinable ->
#ifndef PLANT_DTOR_DETACHES_JOINED_THREAD
            if
            :: isRunning && exitFlag -> /* released: the stop that joins owns the object */
                leaked = true
            :: !(isRunning && exitFlag) ->
                assert(!joining);       /* detached while another thread joins it */
                joinable = false
            fi
#else
            assert(!joining);
            joinable = false
#endif
        :: !joinable
        fi
    };
    serverDispose();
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

/* LinkScope::Enable: the scope is whole before enableLink is called, so its destructor calls
 * disableLink on every way out, enableLink's own unwinding included. */
inline enableLink() {
    assert(mtx == _pid && !linkOn);
    linkEnabled = true;
    linkOn = true;
    lit = true;
#ifdef CALLIN
    callIn();
#endif
#ifdef UNWIND
    if
    :: true
    :: unwinds > 0 ->
        unwinds--;
#ifdef PLANT_ENABLE_UNWIND_SKIPS_DISABLE
        linkEnabled = false;                /* the scope left while being made: no destructor */
#endif
        goto unwound
    fi
#else
    skip
#endif
}

/* LinkScope::Disable: disableLink, once; exit() in it with EXITCB. */
inline disableLink() {
    if
    :: linkEnabled ->
        linkEnabled = false;
        assert(mtx == _pid && linkOn);
        linkOn = false;
        lit = false;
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
    :: else
    fi
}

/* fork() on the polling thread (from the client callback): prepare takes m_stateMutex and the
 * g_waitMutex only; in the child this thread goes on with its poll and the loop ends after it,
 * and a host thread born in the child runs operations of its own. */
inline pollerFork() {
#ifdef FORK
    atomic {
    if
    :: true
    :: FORK_INSIDE && !forks ->
        forks = true;
        if
        :: true                         /* the model follows the parent */
        :: true ->                      /* the model follows the child */
            forker = _pid;              /* first: `forked` makes the other threads go */
            forked = true;
            childOfPoller = true;
            CHILD_CLOSING();
#ifndef PLANT_FORK_WITHOUT_HANDLERS
            exitFlag = true;
            assert(joinable);
            joinable = false;           /* detached: nobody joins this thread in the child */
            isRunning = false;
            waitE = 0;                  /* the condition variables made anew */
            waitS = 0;
            joining = false;
#ifdef PLANT_CHILD_REMAKES_HELD_EVENT_MUTEX
            mtx = NONE;
#endif
#ifdef REGENTRY
            /* not inside the entry function: another thread's is undone here */
#ifndef PLANT_CHILD_KEEPS_HALF_TABLE
            if :: entryInProgress -> table = tableBefore :: else fi;
            entryInProgress = false;
#endif
#ifndef PLANT_CHILD_KEEPS_ENTRY_MUTEX
            emtx = NONE;
#endif
#endif
            serverChild();
            /* a thread of the host's, made in the child */
            childHosts++;
            run Host(NHOSTS, true);
#endif
            tmo = 1                     /* nobody here notifies: the wait ends by its timeout */
        fi
    fi
    };
    /* the parent's other threads are not in the child (the thread born there may go on) */
    ALONE_IN_CHILD
#else
    skip
#endif
}

#ifdef TORCH
/* ReportTorchModeStatus on the polling thread (which holds m_eventMutex), in the step of getData
 * or of the data callback: gives up where waiting for the torch turn would close a cycle. */
inline pollerTorchTake() {
#ifdef TORCHMEM
    if :: pSt = 0 :: pSt = 1 fi;
#endif
    torchTake(pSt, wRec, wEnd, pGot, pNode)
}
/* The torch callback's body (it calls the manager, refused, and may change *status), then the
 * turn's release. */
inline pollerTorchRest() {
    if
    :: pGot ->
#if defined(CALLIN) || defined(TORCHMEM)
        if
        :: pNode != NOCB ->
            atomic {
#ifdef CALLIN
                callIn();
#endif
#ifdef TORCHMEM
                if :: true :: pSt = 1 - pSt fi
#else
                skip
#endif
            }
        :: else
        fi;
#endif
        torchRelease(pSt, pNode, pDrop);
        pGot = false;
        pSt = 1
    :: else
    fi
}
#endif

proctype Poller(byte gen; bool born; bool hostRun) {
    byte tmo = TIMEOUTS;
    byte spur = SPURIOUS;
    byte k = 0;
    bool linkEnabled = false;       /* LinkScope: enableLink called, disableLink not yet */
    bool lit = false;               /* observer: this thread's link is on */
#ifdef SERVER
    byte held = 0;
    byte pSt = 1, pNode = NOCB, pDrop = NOCB;
    bool pGot = false;
    bool wRec = false;
    byte wEnd = W_DONE;
    byte dNode = NOCB, dDrop = NOCB;
    bool dLate = false;
#ifdef REGCB
    byte rFresh = NOCB, rRep = NOCB, rOld = NOCB;
    bool rGot = false;
#endif
#endif
    {
        atomic {
            LIFE_BEGIN;                 /* HoldScope life, before Run */
            lockRec(mtx, T_EVENT);
            holdRec(T_EVENT);           /* HoldScope holdsTheLock */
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
                releaseRec(T_EVENT);
                inRun--;
                unlock(mtx)
           };
           break
        :: atomic {
            !exitFlag ->
                /* ProcessCamColorSensorData: getData and the client callback, the lock held */
                assert(mtx == _pid && linkOn);
#ifdef REGENTRY
                assert((ACTIVE_TABLE & HALVES) == 0);   /* never a half-filled table */
#endif
#ifdef CALLIN
                callIn();
#endif
#ifdef SERVER
#ifdef TORCH
                /* getData reports a torch status (its turn taken in this step: what comes
                 * before it in the poll is this thread's own or m_eventMutex's) */
                if :: true :: pollerTorchTake() fi
#else
                skip
#endif
#else
                pollerFork();
#ifdef EXITCB
                if
                :: true
                :: true -> dtorHoldingLock()    /* exit() in the callback */
                fi;
#endif
                unwindChoice();
                waitE = waitE | BIT(_pid);      /* wait_for(350 ms): unlock and wait in one step */
                unlock(mtx)
#endif
           };
#ifdef SERVER
#ifdef TORCH
            pollerTorchRest();
#endif
#ifdef DELIVERY
            /* the client is the server's adapter: Deliver through the gate */
            atomic {
                dLate = disposed;
#ifndef PLANT_DELIVERY_WITHOUT_GATE
                if :: !gate -> goto pDelivered :: else fi;     /* no line, no call */
#endif
                dNode = cur[0];
                if :: dNode != NOCB -> callBegin(dNode, frD[_pid]) :: else fi
            };
            atomic {
                assert(!dLate);         /* "ReportColorSensorData: enter" */
                dLate = false;
                if :: dNode != NOCB -> enterCb(dNode) :: else -> goto pDataEnd fi;
#ifdef CALLIN
                callIn();               /* the data callback calls the manager: refused */
#endif
#ifdef HOSTLOCK
                lock(hlock);            /* the callback takes the host's mutex */
                unlock(hlock);
#endif
                pollerFork();
#ifdef EXITCB
                if
                :: true
                :: true -> dtorHoldingLock()    /* exit() in the callback */
                fi;
#endif
#ifdef TORCH
                if :: true :: pollerTorchTake() fi      /* it reports a torch status */
#else
                skip
#endif
            };
#ifdef TORCH
            pollerTorchRest();
#endif
#ifdef REGCB
            /* RegisterColorSensorDataCb from the data callback (a callback replacing itself, or
             * the slot a host thread registers too): its waits may give up */
            if
            :: true
            :: atomic { regsBegun[0] < REGS -> regsBegun[0]++ };
                regTake(0, wRec, wEnd, rGot, rFresh, rRep, rOld);
                if
                :: rGot ->
                    if
                    :: rOld != NOCB ->
                        atomic { xBegin(0, rOld) };
#ifdef CALLIN
                        callIn();       /* the destructor calls the manager: refused */
#endif
                        atomic { xEnd(0, rOld) }
                    :: else
                    fi;
                    regRelease(0, rRep, rFresh)
                :: else
                fi;
                rGot = false
            fi;
#endif
            atomic { leaveCb(dNode); goto pDataEnd };
pDataEnd:
            atomic { callEnd(dNode, frD[_pid], dDrop); dNode = NOCB; destroyNode(dDrop) };
pDelivered:
#endif
            atomic {
#ifndef DELIVERY
                /* the client callback (a host's own) */
                pollerFork();
#ifdef EXITCB
                if
                :: true
                :: true -> dtorHoldingLock()    /* exit() in the callback */
                fi;
#endif
#endif
                unwindChoice();
                waitE = waitE | BIT(_pid);      /* wait_for(350 ms): unlock and wait in one step */
                unlock(mtx)
            };
#endif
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
            releaseRec(T_EVENT);
            inRun--;
            unlock(mtx)
        };
#endif
ends:
        atomic {
            assert(!lit);               /* disableLink on every way out */
            LIFE_END;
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
    byte before = 0;
    bool inEntry = false;
#endif
#ifdef FORK
    byte retFork = 0;
    bool heldH = false;
#endif
#ifdef DTOR
    bool serverFirst = false;
#endif
#ifdef SERVER
    byte held = 0;
    bool wRec = false;
    byte wEnd = W_DONE;
#endif
#ifdef TORCH
    byte retTorch = 0;
    byte tSt = 1, tNode = NOCB, tDrop = NOCB;
    bool tGot = false;
#endif
#ifdef DELIVERY
    byte dNode = NOCB, dDrop = NOCB;
#endif
#ifdef REGCB
    byte retReg = 0, rSlot = 0;
    byte rFresh = NOCB, rRep = NOCB, rOld = NOCB;
    bool rGot = false;
#endif
    {
#ifdef FORK
        if :: born -> n = NOPS - 1 :: else fi;     /* a thread born in a fork's child: one op */
#else
        skip;
#endif
top:
        if
#ifdef HANG
        :: id == 0 && n < NOPS -> n = NOPS; goto opDtor        /* host 0 only exits */
        :: id != 0 && n < NOPS ->
#else
        :: n < NOPS ->
#endif
            n++;
            if
#ifdef TORCH
            :: clearTorch(); retStart = R_TOP; goto opStart
            :: clearTorch(); retStop = R_TOP; goto opStop
#else
            :: retStart = R_TOP; goto opStart
            :: retStop = R_TOP; goto opStop
#endif
            :: retUninit = R_TOP; goto opUninit
#ifdef REGENTRY
            :: id < NHOSTS -> goto opRegEntry
#endif
#ifdef HOSTRUN
            :: goto opRun
#endif
#ifdef DELIVERY
            :: goto opReport
#endif
#ifdef TORCH
            :: retTorch = R_TOP; goto opTorch
#endif
#ifdef REGCB
#ifdef DELIVERY
            :: atomic { regsBegun[0] < REGS -> regsBegun[0]++; rSlot = 0; retReg = R_TOP }; goto opReg
#endif
#ifdef TORCH
            :: atomic { regsBegun[1] < REGS -> regsBegun[1]++; rSlot = 1; retReg = R_TOP }; goto opReg
#endif
#endif
#if defined(DTOR) && !defined(HANG)
#ifdef FORK
            :: id == 0 || (forked && forker == _pid) -> goto opDtor
#else
            :: id == 0 -> goto opDtor
#endif
#endif
#ifdef FORK
            :: atomic { !forks && !born -> forks = true; retFork = R_TOP }; goto opFork
#endif
            fi
#ifdef HANG
        :: n >= NOPS || (id == 0 && n >= NOPS) -> goto finish
#else
        :: n >= NOPS -> goto finish
#endif
        fi;

/* StartEventLoopThread (EnableNCSLink's look at the table is a lock and unlock with nothing of
 * the protocol between them, and is left out, except inside the entry function). */
opStart:
        atomic {
            lockRec(mtx, T_EVENT);
            if
            :: isRunning || THREAD_IN_RUN ->
                /* running; or, in a forked child, the polling thread that forked finishes */
                assert(isRunning || childOfPollerNow)
#ifndef PLANT_START_AFTER_DESTRUCTOR
            :: !isRunning && !THREAD_IN_RUN && destructorBegun      /* refused: destruction began */
#endif
            :: !isRunning && !THREAD_IN_RUN && OPEN_TO_STARTS ->
                isRunning = true;
                exitFlag = false;
                if
                :: true ->
                    assert(!joinable);  /* replacing a joinable std::thread: std::terminate */
                    /* never two polling threads (in a forked child, the forking one may still be
                     * on its way out after Run, detached) */
                    assert(live == 0 || childOfPollerNow);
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
#if defined(REGENTRY) && defined(CALLIN)
        :: retStart == R_ENTRY -> retStart = 0; goto entryBodyDone
#endif
        fi;

/* StopEventLoopThread. A thread that holds something records each of its waits: the lock, the
 * second stop's wait for the one that joins (which holds &m_stopDoneCond from its request to its
 * end), the join (the polling thread holds its life). */
opStop:
        atomic {
            lockRec(mtx, T_EVENT);
            if
            :: !isRunning -> unlock(mtx); goto stopReturn
            :: isRunning && exitFlag ->
                /* another stop joins: wait for it, but not for a start that came after its join */
                sStart = startCount;
                sThr = thrGen;
                WAIT_BEGIN_STOPDONE
            :: isRunning && !exitFlag ->
                sStart = startCount;
                sThr = thrGen;
                exitFlag = true;
                notifyOne(waitE);
                STOPPER_BEGIN;          /* HoldScope joining */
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
            atomic { stopRelock() }     /* the condition variable locks again */
#ifdef PLANT_SECOND_STOP_IGNORES_NEWER_START
        :: atomic { !isRunning -> WAIT_END; goto stopDone }
#else
        :: atomic { !(isRunning && startCount == sStart) -> WAIT_END; goto stopDone }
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
            if :: ended[sThr] == 0 -> WAIT_BEGIN(T_LIFE) :: else fi;      /* WaitScope life */
            ended[sThr] == 1 ->
                assert(thrGen == sThr);
                joinable = false;
                joining = false;
                WAIT_END
        };
        atomic {
            lockRec(mtx, T_EVENT);
            isRunning = false;
            waitS = 0;                  /* notify_all */
            STOPPER_END;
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
#if defined(CALLIN) && defined(TORCH)
        :: retStop == R_TCB -> retStop = 0; goto tcbDone
#endif
#if defined(CALLIN) && defined(DELIVERY)
        :: retStop == R_DCB -> retStop = 0; goto dcbDone
#endif
#if defined(CALLIN) && defined(REGCB)
        :: retStop == R_XDTOR -> retStop = 0; goto xdtorDone
#endif
#if defined(CALLIN) && defined(REGENTRY)
        :: retStop == R_ENTRY -> retStop = 0; goto entryBodyDone
#endif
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
            lockRec(mtx, T_EVENT);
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
/* RegisterEntry. The outermost call takes m_entryMutex (the turn), snapshots the table under
 * m_eventMutex and marks the entry function in progress, calls it with no lock (it writes the
 * table itself), and clears the mark under m_eventMutex, putting the table back first if the
 * entry function threw or its thread was ended. A call from inside the entry function takes
 * nothing. (Called at the top of a host's sequence only: the thread holds nothing there, so its
 * wait for m_entryMutex is not recorded.) */
opRegEntry:
#ifndef PLANT_ENTRY_WITHOUT_TURN
        atomic { lockRec(emtx, T_ENTRY) };
#endif
        atomic {
            holdRec(T_ENTRY);           /* the turn's hold */
            lockRec(mtx, T_EVENT);
            before = table;
            tableBefore = table;
            entryInProgress = true;
#ifndef PLANT_ENTRY_UNDER_EVENT_MUTEX
            unlock(mtx);
#endif
            inEntry = true;
            table = table | HALF(id)    /* the entry function's first store */
        };
        atomic { table = (table & ~HALF(id)) | BIT(id) };       /* and its second */
#ifdef UNWIND
        if
        :: true
        :: unwinds > 0 -> unwinds--; goto entryUnwound  /* pthread_exit in the entry function */
        fi;
#endif
        if
        :: true
#ifdef CALLIN
        :: atomic {                     /* RegisterEntry from inside: takes nothing */
            assert(inEntry);
#ifdef PLANT_NESTED_ENTRY_TAKES_TURN
            lock(emtx);
#endif
            table = table | BIT(NHOSTS)
           }
        :: atomic {                     /* EnableNCSLink from inside: the table so far is used */
            lockRec(mtx, T_EVENT);
            tableBefore = table;
            unlock(mtx);
            retStart = R_ENTRY;
            goto opStart
           }
        :: atomic {                     /* DisableNCSLink from inside */
            lockRec(mtx, T_EVENT);
            tableBefore = table;
            unlock(mtx);
            retStop = R_ENTRY;
            goto opStop
           }
#endif
#ifdef TORCH
        :: retTorch = R_ENTRY; goto opTorch     /* and reports a torch status */
#endif
#ifdef FORK
        :: atomic { FORK_INSIDE && !forks -> forks = true; retFork = R_ENTRY }; goto opFork
#endif
#ifdef DTOR
        :: id == 0 -> goto opDtor       /* and calls exit() */
#endif
        fi;
entryBodyDone:
        atomic {
            inEntry = false;
            if
            :: wrote = wrote | BIT(id)  /* filled */
            :: table = before           /* threw: the table as it was, with no lock */
            fi;
            before = 0
        };
#ifdef PLANT_ENTRY_UNDER_EVENT_MUTEX
        atomic {
#else
        atomic {
            lockRec(mtx, T_EVENT);
#endif
            entryInProgress = false;
            unlock(mtx)
        };
        atomic {
            releaseRec(T_ENTRY);
#ifndef PLANT_ENTRY_WITHOUT_TURN
            unlock(emtx)
#else
            skip
#endif
        };
        goto top;
#ifdef UNWIND
/* pthread_exit in the entry function: Done puts the table back and clears the mark, the turn is
 * released, the thread ends. */
entryUnwound:
        atomic {
            inEntry = false;
            table = before
        };
#ifdef PLANT_ENTRY_UNDER_EVENT_MUTEX
        atomic {
#else
        atomic {
            lockRec(mtx, T_EVENT);
#endif
            entryInProgress = false;
            unlock(mtx)
        };
        atomic {
            releaseRec(T_ENTRY);
#ifndef PLANT_ENTRY_WITHOUT_TURN
            unlock(emtx)
#else
            skip
#endif
        };
        goto cancelled;
#endif
#endif

#ifdef DELIVERY
/* ReportColorSensorData called by a host (no gate): refused inside a data call on this thread;
 * the data callback runs on this thread with no mutex held, and may stop the link, register,
 * report a torch status, fork, exit or never return. */
opReport:
        atomic {
            dNode = cur[0];
            if :: dNode != NOCB -> callBegin(dNode, frD[_pid]) :: else -> goto reportEnd fi;
            enterCb(dNode)              /* (the opening line and the callback's entry) */
        };
#ifdef HOSTLOCK
        atomic { lock(hlock); unlock(hlock) }       /* the callback takes the host's mutex */
#endif
        if
        :: true
#ifdef CALLIN
        :: clearTorch(); retStop = R_DCB; goto opStop
#endif
#ifdef REGCB
        :: atomic { regsBegun[0] < REGS -> regsBegun[0]++; rSlot = 0; retReg = R_DCB }; goto opReg
#endif
#ifdef TORCH
        :: retTorch = R_DCB; goto opTorch
#endif
#ifdef FORK
        :: atomic { FORK_INSIDE && !forks && !born -> forks = true; retFork = R_REPORT }; goto opFork
#endif
#ifdef DTOR
        :: id == 0 -> goto opDtor       /* exit() in the callback */
#endif
#ifdef HANG
        :: id != 0 -> end_hangData: false       /* the callback never returns */
#endif
        fi;
dcbDone:
        atomic { leaveCb(dNode); goto reportEnd };
reportEnd:
        atomic { callEnd(dNode, frD[_pid], dDrop); dNode = NOCB; destroyNode(dDrop); goto top };
#endif

#ifdef TORCH
/* ReportTorchModeStatus called by a host (inside the torch callback on this thread it runs
 * nested: torchNested); the torch callback runs on this thread in the torch turn, with no mutex
 * held, and may change *status, report again, stop the link, register, fork, exit or never
 * return. */
opTorch:
        skip;
#ifdef TORCHMEM
        if :: tSt = 0 :: tSt = 1 fi;
#endif
        torchTake(tSt, wRec, wEnd, tGot, tNode);
        if
        :: !tGot -> goto torchReturn
        :: tGot && tNode == NOCB -> goto tRelease
        :: else
        fi;
        if
        :: true
#ifdef TORCHMEM
        :: tSt = 1 - tSt                /* the callback changes *status */
        :: torchNested(k)               /* and reports a status: nested, within the turn */
#endif
#ifdef CALLIN
        :: clearTorch(); retStop = R_TCB; goto opStop
#endif
#ifdef REGCB
        :: atomic { regsBegun[1] < REGS -> regsBegun[1]++; rSlot = 1; retReg = R_TCB }; goto opReg
#ifdef DELIVERY
        :: atomic { regsBegun[0] < REGS -> regsBegun[0]++; rSlot = 0; retReg = R_TCB }; goto opReg
#endif
#endif
#ifdef FORK
        :: atomic { FORK_INSIDE && !forks && !born -> forks = true; retFork = R_TORCH }; goto opFork
#endif
#ifdef DTOR
        :: id == 0 -> goto opDtor       /* exit() in the callback */
#endif
#ifdef HANG
        :: id != 0 -> end_hangTorch: false      /* the callback never returns */
#endif
        fi;
tcbDone:
tRelease:
        skip;
        torchRelease(tSt, tNode, tDrop);
        tSt = 1;
torchReturn:
        tGot = false;
        if
        :: retTorch == R_TOP -> retTorch = 0; goto top
#ifdef DELIVERY
        :: retTorch == R_DCB -> retTorch = 0; goto dcbDone
#endif
#ifdef REGENTRY
        :: retTorch == R_ENTRY -> retTorch = 0; goto entryBodyDone
#endif
        fi;
#endif

#ifdef REGCB
/* RegisterColorSensorDataCb / RegisterTorchModeStatusCb: refused inside a replaced callable's
 * destructor; else the turn, the swap, the wait for the replaced callable's calls, its
 * destruction in the turn (its destructor may stop the link), the turn's release. */
opReg:
        regTake(rSlot, wRec, wEnd, rGot, rFresh, rRep, rOld);
        if
        :: !rGot -> goto regReturn      /* refused: a cycle, closing, or the singleton's end */
        :: else
        fi;
#ifdef PLANT_DESTROY_AFTER_TURN
        regRelease(rSlot, rRep, rFresh);
#endif
        if
        :: rOld != NOCB ->
            atomic { xBegin(rSlot, rOld) };
            if
            :: true
#ifdef CALLIN
            :: clearTorch(); retStop = R_XDTOR; goto opStop     /* a session object stops the link */
#endif
            fi;
xdtorDone:
            atomic { xEnd(rSlot, rOld) }
        :: else
        fi;
#ifndef PLANT_DESTROY_AFTER_TURN
        regRelease(rSlot, rRep, rFresh);
#endif
regReturn:
        rGot = false;
        rSlot = 0;
        if
        :: retReg == R_TOP -> retReg = 0; goto top
#ifdef TORCH
        :: retReg == R_TCB -> retReg = 0; goto tcbDone
#endif
#ifdef DELIVERY
        :: retReg == R_DCB -> retReg = 0; goto dcbDone
#endif
        fi;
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
/* exit(): the singletons' destructors, the manager's first (the host made the server first) or,
 * with the server, the server's first. ~CamColorSensorManager on a host thread (which never holds
 * m_eventMutex across host code): closing begins, m_destructorBegun is set under the lock,
 * UnInitInner runs, and a joinable thread object is left to a stop that joins it, or detached.
 * ~CamCustomCfgServer: closing begins, then Dispose. Then the process ends. */
opDtor:
#ifdef SERVER
        if
        :: true
        :: true ->
            serverFirst = true;
            closingBegin();
            serverDispose()
        fi;
#endif
        if :: !closing -> closingBegin() :: else fi;
        assert(mtx != _pid);
#ifndef PLANT_START_AFTER_DESTRUCTOR
        atomic { lockRec(mtx, T_EVENT); destructorBegun = true; unlock(mtx) };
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
            assert(!joinable || leaked);    /* a joinable std::thread destroyed: std::terminate */
#ifdef SERVER
            if :: !serverFirst -> serverDispose() :: else fi;
            noLeak();
#endif
            exited = true
        };
        goto finish;
#endif

#ifdef FORK
/* fork(): the prepare handler takes m_stateMutex and the library's wait mutex (which guards the server's core) only, so the fork
 * waits for no host code; the parent's handler unlocks them; the child's resets the manager to
 * stopped, remakes m_eventMutex unless this thread holds it, undoes another thread's entry
 * function (the table as before it, m_entryMutex made anew) unless this thread runs one, and
 * frees what other threads held of the server's core. */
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
                CHILD_CLOSING();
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
                if :: mtx != _pid -> mtx = NONE :: else fi;     /* made anew */
#ifdef REGENTRY
                if
                :: !inEntry ->
#ifndef PLANT_CHILD_KEEPS_HALF_TABLE
                    if :: entryInProgress -> table = tableBefore :: else fi;
                    entryInProgress = false;
#endif
#ifndef PLANT_CHILD_KEEPS_ENTRY_MUTEX
                    emtx = NONE
#else
                    skip
#endif
                :: else                 /* this thread's entry function goes on */
                fi;
#endif
                serverChild();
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
        :: retFork == R_ENTRY -> retFork = 0; goto entryBodyDone
#endif
#ifdef DELIVERY
        :: retFork == R_REPORT -> retFork = 0; goto dcbDone
#endif
#ifdef TORCH
        :: retFork == R_TORCH -> retFork = 0; goto tcbDone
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
            THREAD_GONE;
#ifdef FORK
            if :: born -> childHosts-- :: else -> hostsDone++ fi;
#else
            hostsDone++;
#endif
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
#ifdef SERVER
        cur[0] = 0;
        made[0] = 1;
        owned[0] = true;
        cur[1] = 3;
        made[3] = 1;
        owned[3] = true;
        nextNode[0] = 1;
        nextNode[1] = 4;
        do
        :: i < 2 * QLEN -> regQ[i] = NONE; i++
        :: else -> i = 0; break
        od;
        do
        :: i < MAXP -> frD[i] = NOCB; frT[i] = NOCB; rw[i] = NONE; rw2[i] = NONE; blk[i] = NONE; i++
        :: else -> i = 0; break
        od;
#endif
        do
        :: i < NHOSTS -> run Host(i, false); THREAD_BORN; i++
        :: i >= NHOSTS -> break
        od
    }
    done;
#ifdef REGENTRY
    /* every top-level entry function's slot survived the other registrations */
    assert(exited || forkedNow || (table & wrote) == wrote);
#endif
#ifdef SERVER
    atomic {
        byte k = 0;
        if
        :: !exited && !forkedNow ->
            /* every host is done, the polling thread waits or is gone */
            noLeak()
        :: else
        fi
    }
#endif
}

/* Every host sequence completes (or the process exits, or the fork child's threads end). */
ltl completes { <> done }
