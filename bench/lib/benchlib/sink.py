"""A counting SMTP sink with STARTTLS for the outbound benchmark: accepts
every message on 127.0.0.1:25 and counts it. (smtp-sink from the postfix
package offers no STARTTLS.) Runs in its own process so that its CPU is
neither the sender's nor the driver's; prints the count on request."""

import asyncio
import ssl
import sys


class Sink:
    def __init__(self, cert, key):
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(cert, key)
        self.messages = 0
        self.tls_sessions = 0
        self.plain_messages = 0
        self.signed = 0

    async def session(self, reader, writer):
        tls = False

        async def reply(text):
            writer.write(text.encode() + b"\r\n")
            await writer.drain()

        try:
            await reply("220 sink.out.test ESMTP")
            while True:
                line = await asyncio.wait_for(reader.readline(), 300)
                if not line:
                    return
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    caps = ["250-sink.out.test", "250-PIPELINING", "250-8BITMIME",
                            "250-SIZE 52428800"]
                    if not tls:
                        caps.append("250-STARTTLS")
                    caps.append("250 SMTPUTF8")
                    await reply("\r\n".join(caps))
                elif verb == b"STAR":
                    await reply("220 2.0.0 ready to start TLS")
                    await writer.start_tls(self.context)
                    tls = True
                    self.tls_sessions += 1
                elif verb == b"DATA":
                    await reply("354 end data with <CR><LF>.<CR><LF>")
                    in_header, signed = True, False
                    while True:
                        data = await asyncio.wait_for(reader.readline(), 300)
                        if not data:
                            return
                        if data == b".\r\n":
                            break
                        if in_header:
                            if data == b"\r\n":
                                in_header = False
                            elif data[:15].lower() == b"dkim-signature:":
                                signed = True
                    self.messages += 1
                    self.signed += signed
                    if not tls:
                        self.plain_messages += 1
                    await reply("250 2.0.0 Ok: queued")
                elif verb == b"QUIT":
                    await reply("221 2.0.0 Bye")
                    return
                elif verb == b"RSET" or verb == b"NOOP" or verb == b"MAIL" or verb == b"RCPT":
                    await reply("250 2.0.0 Ok")
                else:
                    await reply("502 5.5.2 command not recognized")
        except (asyncio.TimeoutError, ConnectionError, ssl.SSLError):
            return
        finally:
            writer.close()

    async def control(self):
        # One line on stdin asks for the counts, which go out as one line.
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            print(f"{self.messages} {self.plain_messages} {self.tls_sessions} {self.signed}",
                  flush=True)


async def main(cert, key, port):
    sink = Sink(cert, key)
    server = await asyncio.start_server(sink.session, "127.0.0.1", port, backlog=512)
    print("ready", flush=True)
    async with server:
        await sink.control()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
