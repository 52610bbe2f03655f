#!/usr/bin/python3
"""The plain SKIP LOCKED claim loop of public PostgreSQL job queues, as the
claim benchmark's peer (bench_claim runs it on a database of its server
holding the same queue, the same table and indexes, as ours).

    claim_loop.py URI CLAIMS WORKERS

WORKERS processes, each with its own connection in autocommit, claim
CLAIMS/WORKERS articles between them, each cycle three statements:

  claim  UPDATE list SET claimedby, leaseuntil, claimstage
         WHERE id = (SELECT id FROM list WHERE queued and unheld or lease run out
                     ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id
  renew  UPDATE list SET leaseuntil, claimstage WHERE id AND claimedby = me
  mark   UPDATE list SET actionflag=1, postflag=1, postedtime, the hold cleared
         WHERE id AND claimedby = me AND actionflag=0

It keeps no per-plan state (no plan slot, no delay between a plan's
articles, no rest): the queue is one line in id order, as such queues have
it. Its pick gets the index it needs (the queued rows in id order), made
before the clock starts.

Prints "claims N", "seconds S" (from all connections open to the last
mark), "doubles D" (ids claimed more than once, or a renewal or mark that
found its claim gone), "cpu C" (processor seconds of the workers and of
their server processes meanwhile).
"""
import multiprocessing
import os
import socket
import sys
import time

import psycopg2

CLAIM = """update list set claimedby = %(holder)s, leaseuntil = %(until)s, claimstage = 1
where id = (select id from list
            where actionflag = 0 and (claimedby = '' or leaseuntil < %(now)s)
            order by id limit 1 for update skip locked)
returning id"""
RENEW = """update list set leaseuntil = %(until)s, claimstage = 2
where id = %(id)s and claimedby = %(holder)s and actionflag = 0"""
MARK = """update list set actionflag = 1, errflag = 0, postflag = 1,
  postedtime = coalesce(postedtime, to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')),
  claimedby = '', claimstage = 0, uploadpending = '', leaseuntil = 0
where id = %(id)s and claimedby = %(holder)s and actionflag = 0"""
LEASE = 600


def server_cpu(pid):
    """Processor seconds of a server process (user and system), from /proc."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def worker(uri, n, count, barrier, results):
    conn = psycopg2.connect(uri)
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("select pg_backend_pid()")
    backend = cur.fetchone()[0]
    holder = "%s/%d/%d" % (socket.gethostname(), multiprocessing.current_process().pid, n)
    ids = []
    lost = 0
    barrier.wait()
    cpu_start = time.process_time() + server_cpu(backend)
    while len(ids) < count:
        now = int(time.time())
        cur.execute(CLAIM, {"holder": holder, "until": now + LEASE, "now": now})
        row = cur.fetchone()
        if row is None:
            break
        ids.append(row[0])
        cur.execute(RENEW, {"holder": holder, "until": now + LEASE, "id": row[0]})
        lost += cur.rowcount != 1
        cur.execute(MARK, {"holder": holder, "id": row[0]})
        lost += cur.rowcount != 1
    cpu = time.process_time() + server_cpu(backend) - cpu_start
    conn.close()
    results.put((ids, lost, cpu))


def main():
    uri, claims, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with psycopg2.connect(uri) as setup:
        setup.autocommit = True
        with setup.cursor() as cur:
            cur.execute("create index if not exists list_next on list (id) where actionflag = 0")
            cur.execute("analyze list")
    barrier = multiprocessing.Barrier(workers + 1)
    results = multiprocessing.Queue()
    procs = [
        multiprocessing.Process(
            target=worker,
            args=(uri, n, claims // workers + (1 if n < claims % workers else 0), barrier, results))
        for n in range(workers)
    ]
    for p in procs:
        p.start()
    barrier.wait()
    start = time.monotonic()
    gathered = [results.get() for _ in procs]
    seconds = time.monotonic() - start
    for p in procs:
        p.join()
    ids = [i for part, _, _ in gathered for i in part]
    lost = sum(l for _, l, _ in gathered)
    print("claims", len(ids))
    print("seconds", "%.4f" % seconds)
    print("doubles", len(ids) - len(set(ids)) + lost)
    print("cpu", "%.4f" % sum(c for _, _, c in gathered))
    return 0 if all(p.exitcode == 0 for p in procs) else 1


if __name__ == "__main__":
    sys.exit(main())
