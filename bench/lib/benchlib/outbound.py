"""outbound: queued messages to 50 recipient domains delivered to smtp-sink."""

DOMAINS = [f"d{i:02d}.out.test" for i in range(50)]


def zones():
    records = "sink A 127.0.0.1\n" + "".join(
        f"{d.split('.')[0]} MX 10 sink.out.test.\n" for d in DOMAINS)
    return {"out.test": records}


def run(env):
    raise NotImplementedError("outbound benchmark not built yet")
