#!/usr/bin/env python3
"""Stand-in lobby server for the online lobby client's tests.

Two server modes, both listening on 127.0.0.1 (lobby mode: --listen) on a
free port and printing "port N" as their first line once they listen, and
a client mode:

  lobby_server.py lobby [--log FILE] [--turn JSON] [--listen ADDR]
      The lobby protocol over WebSocket (Debian's python3-websockets: an
      independent RFC 6455 implementation that refuses unmasked or
      malformed client frames). Keep-alive pings are off, since the client
      answers none. Every text received is logged. Operations are methods
      named op_<name> of LobbyServer, found through OPS.

  lobby_server.py raw --script FILE [--log FILE]
      One connection, played from a JSON script of steps (Raw.run below)
      over a plain socket, for framing cases no real server would send.

  lobby_server.py client --url URL --lobbies JSON [--log FILE]
      Hosts lobbies on a lobby-mode server for tests that need other
      players' lobbies in the list: one connection a lobby (a player hosts
      one lobby at a time), each sending hello and create with the JSON
      object's fields, then prints "created ID" a lobby and "ready", and
      keeps the connections (and so the lobbies) until it is ended.

Frames the server sends carry at most 4,092 payload bytes: the client's
receive buffer holds 4,096 bytes with a 16-bit length header.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import socket
import sys
import time

try:
    import websockets  # Debian's python3-websockets; lobby mode only
except ImportError:
    websockets = None

FRAME_PAYLOAD_MAX = 4092
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Log:
    """Line log to a file (or stderr), flushed line by line."""

    def __init__(self, path):
        self.out = open(path, "a", encoding="utf-8") if path else sys.stderr

    def line(self, text):
        self.out.write(text + "\n")
        self.out.flush()


def bind_port(bind):
    """The port of a "host:port" bind text, 0 when there is none."""
    try:
        return int(str(bind).rsplit(":", 1)[1])
    except (IndexError, ValueError):
        return 0


# ---- Lobby mode -----------------------------------------------------------------


class Player:
    def __init__(self, pid, ws):
        self.id = pid
        self.ws = ws
        self.name = ""
        self.address = ws.remote_address[0] if ws.remote_address else "127.0.0.1"
        self.lobby = None


class Seat:
    def __init__(self, player, bind):
        self.player = player
        self.bind = bind
        self.ready = False
        self.bios_offer = None


class Lobby:
    def __init__(self, lid, msg, host, session_id):
        self.id = lid
        self.name = str(msg.get("name", ""))
        self.password = str(msg.get("password", ""))
        self.max_slots = max(2, min(8, int(msg.get("max_slots", 2) or 2)))
        self.game_name = str(msg.get("game_name", ""))
        self.game_version = str(msg.get("game_version", ""))
        self.session_id = session_id
        self.host = host
        self.seats = {}  # seat number -> Seat
        self.match_caps = msg.get("match_caps") if isinstance(msg.get("match_caps"), dict) else None
        self.host_endpoint = ""  # what the host advertised, over its seat's address
        self.country = str(msg.get("country", ""))  # listed when given

    def endpoint(self, seat):
        return "%s:%d" % (seat.player.address, bind_port(seat.bind)) if seat else ""

    def host_seat(self):
        return next((s for s in self.seats.values() if s.player is self.host), None)

    def first_guest(self):
        for n in sorted(self.seats):
            if self.seats[n].player is not self.host:
                return self.seats[n]
        return None

    def seat_of(self, player):
        return next((n for n, s in self.seats.items() if s.player is player), None)

    def free_seat(self):
        return next((n for n in range(self.max_slots) if n not in self.seats), None)

    def all_ready(self):
        return len(self.seats) >= 2 and all(s.ready for s in self.seats.values())

    def slots(self):
        out = []
        for n, s in sorted(self.seats.items()):
            slot = {"slot": n, "player_id": s.player.id, "display_name": s.player.name, "ready": s.ready}
            if s.bios_offer is not None:
                slot["bios_offer"] = s.bios_offer
            out.append(slot)
        return out

    def host_public(self):
        return self.host_endpoint or self.endpoint(self.host_seat())

    def lan_endpoints(self):
        """The host's own bind when it names an address, else its seat's endpoint."""
        seat = self.host_seat()
        if seat is None:
            return []
        bind = str(seat.bind)
        if bind and not bind.startswith("0.0.0.0"):
            return [bind]
        return [self.endpoint(seat)]

    def state(self):
        """The fields lobby_update and launch share."""
        out = {"host_endpoint": self.host_public(),
               "guest_endpoint": self.endpoint(self.first_guest()),
               "player_count": len(self.seats), "max_slots": self.max_slots,
               "session_id": self.session_id, "host_player_id": self.host.id,
               "slots": self.slots()}
        if self.match_caps is not None:
            out["match_caps"] = self.match_caps
        return out

    def listing(self):
        out = {"lobby_id": self.id, "name": self.name, "game_name": self.game_name,
               "game_version": self.game_version, "player_count": len(self.seats),
               "max_slots": self.max_slots, "has_password": bool(self.password),
               "host_endpoint": self.host_public(), "lan_endpoints": self.lan_endpoints()}
        if self.country:
            out["country"] = self.country
        return out


class LobbyServer:
    def __init__(self, log, turn):
        self.log = log
        self.turn = turn
        self.players = {}
        self.lobbies = {}
        self.next_player = 1
        self.next_lobby = 1

    async def send(self, player, obj):
        text = json.dumps(obj, separators=(",", ":"))
        if len(text.encode("utf-8")) > FRAME_PAYLOAD_MAX:
            self.log.line("error reply over %d bytes dropped" % FRAME_PAYLOAD_MAX)
            return
        try:
            await player.ws.send(text)
        except Exception:  # the peer has gone; its own handler cleans up
            pass

    async def error(self, player, code):
        await self.send(player, {"op": "error", "code": code})

    async def update(self, lobby, skip=None):
        for seat in list(lobby.seats.values()):
            if seat.player is not skip:
                await self.send(seat.player, dict({"op": "lobby_update", "all_ready": lobby.all_ready()},
                                                  **lobby.state()))

    async def connection(self, ws, *_):
        pid = "p%04d" % self.next_player
        self.next_player += 1
        player = Player(pid, ws)
        self.players[pid] = player
        self.log.line("open %s %s" % (pid, player.address))
        await self.send(player, {"op": "welcome", "player_id": pid})
        try:
            async for text in ws:
                self.log.line("recv %s %s" % (pid, text))
                try:
                    msg = json.loads(text)
                except ValueError:
                    await self.error(player, "bad_json")
                    continue
                handler = OPS.get(msg.get("op")) if isinstance(msg, dict) else None
                if handler is None:
                    self.log.line("unknown op from %s" % pid)
                    continue
                await handler(self, player, msg)
        except websockets.ConnectionClosed as e:
            # sent: the close code the server sent (a protocol error by the
            # client), none when the client just closed its socket.
            self.log.line("closed %s sent=%s rcvd=%s" % (pid, e.sent.code if e.sent else "none",
                                                         e.rcvd.code if e.rcvd else "none"))
        finally:
            await self.leave(player, reply=False)
            self.players.pop(pid, None)
            self.log.line("gone %s" % pid)

    async def leave(self, player, reply=True):
        lobby = self.lobbies.get(player.lobby) if player.lobby else None
        player.lobby = None
        if lobby:
            seat = lobby.seat_of(player)
            if seat is not None:
                del lobby.seats[seat]
            if player is lobby.host:
                del self.lobbies[lobby.id]
                for s in list(lobby.seats.values()):
                    s.player.lobby = None
                    await self.send(s.player, {"op": "lobby_closed"})
            else:
                await self.update(lobby)
        if reply:
            await self.send(player, {"op": "left"})

    async def op_hello(self, player, msg):
        player.name = str(msg.get("display_name", ""))

    async def op_create(self, player, msg):
        if player.lobby:
            return await self.error(player, "already_in_lobby")
        lid = "L%04d" % self.next_lobby
        self.next_lobby += 1
        lobby = Lobby(lid, msg, player, 1000 + self.next_lobby)
        player.name = str(msg.get("display_name", player.name))
        lobby.seats[0] = Seat(player, msg.get("host_bind", ""))
        self.lobbies[lid] = lobby
        player.lobby = lid
        created = {"op": "created", "lobby_id": lid, "session_id": lobby.session_id,
                   "local_slot": 0, "host_endpoint": lobby.endpoint(lobby.seats[0]),
                   "guest_endpoint": "", "max_slots": lobby.max_slots,
                   "host_player_id": player.id, "slots": lobby.slots()}
        if lobby.match_caps is not None:
            created["match_caps"] = lobby.match_caps
        await self.send(player, created)

    async def op_join(self, player, msg):
        lobby = self.lobbies.get(msg.get("lobby_id"))
        if lobby is None:
            return await self.error(player, "gone")
        if player.lobby:
            return await self.error(player, "already_in_lobby")
        if lobby.password and msg.get("password") != lobby.password:
            return await self.error(player, "bad_password")
        seat = lobby.free_seat()
        if seat is None:
            return await self.error(player, "full")
        player.name = str(msg.get("display_name", player.name))
        lobby.seats[seat] = Seat(player, msg.get("guest_bind", ""))
        player.lobby = lobby.id
        state = lobby.state()
        state["guest_endpoint"] = lobby.endpoint(lobby.seats[seat])
        await self.send(player, dict({"op": "joined", "lobby_id": lobby.id, "local_slot": seat}, **state))
        await self.update(lobby, skip=player)

    def own_lobby(self, player, host_only):
        lobby = self.lobbies.get(player.lobby) if player.lobby else None
        if lobby is None or (host_only and lobby.host is not player):
            return None
        return lobby

    async def op_leave(self, player, msg):
        await self.leave(player)

    async def op_set_ready(self, player, msg):
        lobby = self.own_lobby(player, False)
        if lobby is None:
            return await self.error(player, "not_in_lobby")
        seat = lobby.seats[lobby.seat_of(player)]
        seat.ready = msg.get("ready") is True
        offer = msg.get("bios_offer")
        seat.bios_offer = offer if isinstance(offer, dict) else None
        await self.update(lobby)

    async def op_set_match_caps(self, player, msg):
        lobby = self.own_lobby(player, True)
        if lobby is None or not isinstance(msg.get("match_caps"), dict):
            return await self.error(player, "not_host")
        lobby.match_caps = msg["match_caps"]
        await self.update(lobby)

    async def op_set_host_endpoint(self, player, msg):
        lobby = self.own_lobby(player, True)
        if lobby is None:
            return await self.error(player, "not_host")
        lobby.host_endpoint = str(msg.get("host_endpoint", ""))
        self.log.line("host_endpoint %s %s" % (lobby.id, lobby.host_endpoint))
        await self.send(player, {"op": "host_endpoint_ok"})
        await self.update(lobby, skip=player)

    async def op_path_report(self, player, msg):
        self.log.line("path_report %s %s" % (player.id, msg.get("path")))

    async def op_list(self, player, msg):
        game, version = msg.get("game_name"), msg.get("game_version")
        lobbies = [lobby.listing() for lobby in self.lobbies.values()
                   if (not game or lobby.game_name == game) and (not version or lobby.game_version == version)]
        await self.send(player, {"op": "lobby_list", "lobbies": lobbies})

    async def op_kick(self, player, msg):
        lobby = self.own_lobby(player, True)
        seat = lobby.seats.get(msg.get("slot")) if lobby else None
        if seat is None or seat.player is player:
            return await self.error(player, "bad_slot")
        del lobby.seats[msg.get("slot")]
        seat.player.lobby = None
        await self.send(seat.player, {"op": "kicked"})
        await self.update(lobby)

    async def op_move(self, player, msg):
        lobby = self.own_lobby(player, True)
        src, dst = msg.get("from_slot"), msg.get("to_slot")
        if lobby is None or src not in lobby.seats or not isinstance(dst, int) or not 0 <= dst < lobby.max_slots:
            return await self.error(player, "bad_slot")
        moving = lobby.seats.pop(src)
        if dst in lobby.seats:
            lobby.seats[src] = lobby.seats[dst]
        lobby.seats[dst] = moving
        await self.update(lobby)

    async def op_start(self, player, msg):
        lobby = self.own_lobby(player, True)
        if lobby is None:
            return await self.error(player, "not_host")
        if not lobby.all_ready():
            return await self.error(player, "not_ready")
        launch = dict({"op": "launch"}, **lobby.state())
        if isinstance(msg.get("match_caps"), dict):
            lobby.match_caps = msg["match_caps"]
            launch["match_caps"] = msg["match_caps"]
        for seat in list(lobby.seats.values()):
            await self.send(seat.player, launch)

    async def op_signal(self, player, msg):
        lobby = self.own_lobby(player, False)
        if lobby is None:
            return await self.error(player, "not_in_lobby")
        relayed = {"op": "signal", "type": msg.get("type", 0), "flag": msg.get("flag", 0),
                   "text": msg.get("text", ""), "from_player_id": player.id}
        for seat in list(lobby.seats.values()):
            if seat.player is not player:
                await self.send(seat.player, relayed)

    async def op_get_turn_credentials(self, player, msg):
        await self.send(player, dict({"op": "turn_credentials"}, **self.turn))


OPS = {name[3:]: fn for name, fn in vars(LobbyServer).items() if name.startswith("op_")}


def run_lobby(args, log):

    turn = json.loads(args.turn) if args.turn else {"ok": False, "error": "no_turn_server"}
    server = LobbyServer(log, turn)

    async def main():
        async with websockets.serve(server.connection, args.listen, 0, ping_interval=None,
                                    compression=None) as ws_server:
            print("port %d" % ws_server.sockets[0].getsockname()[1], flush=True)
            await asyncio.Future()

    asyncio.run(main())


# ---- Client mode ---------------------------------------------------------------------


def run_client(args, log):
    lobbies = json.loads(args.lobbies)

    async def host(fields):
        ws = await websockets.connect(args.url, ping_interval=None, compression=None, open_timeout=10)
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
        log.line("welcome %s" % welcome.get("player_id"))
        await ws.send(json.dumps({"op": "hello", "display_name": fields.get("display_name", "")}))
        await ws.send(json.dumps(dict({"op": "create"}, **fields)))
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if reply.get("op") == "created":
                print("created %s" % reply["lobby_id"], flush=True)
                return ws
            if reply.get("op") == "error":
                sys.exit("create %s: %s" % (fields.get("name"), reply.get("code")))

    async def main():
        held = [await host(fields) for fields in lobbies]
        print("ready", flush=True)
        try:
            async for text in held[0]:  # until the server or the test ends it
                log.line("recv %s" % text)
        except websockets.ConnectionClosed:
            pass

    asyncio.run(main())


# ---- Raw mode -----------------------------------------------------------------------


def frame(opcode, payload, masked=False, len_code=None):
    """One server frame; len_code forces the length form (126 or 127)."""
    n = len(payload)
    head = bytes([0x80 | opcode])
    mask_bit = 0x80 if masked else 0
    if len_code == 127:
        head += bytes([mask_bit | 127]) + n.to_bytes(8, "big")
    elif len_code == 126 or n > 125:
        head += bytes([mask_bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([mask_bit | n])
    if masked:
        key = b"\x01\x02\x03\x04"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def padded_text(size, prefix):
    """A JSON text of exactly size bytes: prefix, then a "pad" string."""
    head = prefix.rstrip("}") + ',"pad":"'
    return head + "x" * (size - len(head) - 2) + '"}'


class Raw:
    """Plays one scripted connection. Steps (a JSON list):
    {"upgrade_read": true}             read the client's upgrade request
    {"send": [parts], "segments": k}   send the parts' bytes in k pieces
      parts: {"upgrade": "good"|"wrong_accept"|"no_101"}, {"junk": n},
             {"text": s}, {"pad_text": n, "prefix": s},
             {"frame": {"opcode": o, "payload": s, "masked": b, "len_code": c}}
    {"read_frames": n}                 read and log n client frames
    {"wait_file": path}                wait until the test makes the file
    {"sleep_ms": n}
    {"quiet_ms": n}                    log "quiet" when nothing arrives for n ms
    {"wait_eof": ms}                   log "eof" once the client closes
    """

    def __init__(self, conn, log):
        self.conn = conn
        self.log = log
        self.key = ""
        self.pending = b""

    def read_some(self, timeout):
        self.conn.settimeout(timeout)
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.pending += data

    def read_exact(self, n, timeout=10.0):
        while len(self.pending) < n:
            self.read_some(timeout)
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def upgrade_read(self):
        while b"\r\n\r\n" not in self.pending:
            self.read_some(10.0)
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                self.key = value.strip()
        self.log.line("upgrade %s key=%s" % (lines[0], self.key))
        for line in lines[1:]:
            self.log.line("header " + line)

    def accept(self, key):
        return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()

    def part_bytes(self, part):
        if "upgrade" in part:
            kind = part["upgrade"]
            accept = self.accept(self.key if kind != "wrong_accept" else "another key")
            status = "HTTP/1.1 101 Switching Protocols" if kind != "no_101" else "HTTP/1.1 400 Bad Request"
            return ("%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nsec-websocket-accept: %s\r\n\r\n"
                    % (status, accept)).encode()
        if "junk" in part:
            return b"H" * part["junk"]
        if "text" in part:
            return frame(1, part["text"].encode())
        if "pad_text" in part:
            return frame(1, padded_text(part["pad_text"], part.get("prefix", "{}")).encode())
        f = part["frame"]
        payload = f.get("payload", "").encode()
        return frame(f.get("opcode", 1), payload, f.get("masked", False), f.get("len_code"))

    def send(self, step):
        data = b"".join(self.part_bytes(p) for p in step["send"])
        k = max(1, step.get("segments", 1))
        size = (len(data) + k - 1) // k
        for i in range(0, len(data), size):
            self.conn.sendall(data[i:i + size])
            if i + size < len(data):
                time.sleep(step.get("gap_ms", 60) / 1000.0)

    def read_frames(self, n):
        for _ in range(n):
            b0, b1 = self.read_exact(2)
            length = b1 & 0x7F
            if length == 126:
                length = int.from_bytes(self.read_exact(2), "big")
            elif length == 127:
                length = int.from_bytes(self.read_exact(8), "big")
            masked = (b1 & 0x80) != 0
            key = self.read_exact(4) if masked else b"\0\0\0\0"
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(self.read_exact(length)))
            self.log.line("frame %d fin=%d masked=%d %s" % (b0 & 0x0F, b0 >> 7, int(masked),
                                                          payload.decode("utf-8", "replace")))

    def run(self, steps):
        for step in steps:
            if "upgrade_read" in step:
                self.upgrade_read()
            elif "send" in step:
                self.send(step)
            elif "read_frames" in step:
                self.read_frames(step["read_frames"])
            elif "wait_file" in step:
                deadline = time.monotonic() + 20
                while not os.path.exists(step["wait_file"]) and time.monotonic() < deadline:
                    time.sleep(0.01)
            elif "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000.0)
            elif "quiet_ms" in step:
                try:
                    self.read_some(step["quiet_ms"] / 1000.0)
                    self.log.line("data %d" % len(self.pending))
                except socket.timeout:
                    self.log.line("quiet")
            elif "wait_eof" in step:
                deadline = time.monotonic() + step["wait_eof"] / 1000.0
                try:
                    while time.monotonic() < deadline:
                        self.pending = b""
                        self.read_some(max(0.01, deadline - time.monotonic()))
                except socket.timeout:
                    pass
            self.log.line("step done")


def run_raw(args, log):
    with open(args.script, encoding="utf-8") as f:
        steps = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    listener.settimeout(20)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        Raw(conn, log).run(steps)
    except (EOFError, BrokenPipeError, ConnectionResetError):
        log.line("eof")  # the client closed the connection
    except OSError as e:
        log.line("ended %s" % type(e).__name__)
    log.line("script end")
    conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["lobby", "raw", "client"])
    parser.add_argument("--log")
    parser.add_argument("--turn", help="the turn_credentials reply's fields, as JSON")
    parser.add_argument("--listen", default="127.0.0.1", help="lobby mode: the address to listen on")
    parser.add_argument("--script", help="raw mode: the JSON list of steps")
    parser.add_argument("--url", help="client mode: the server's ws:// address")
    parser.add_argument("--lobbies", help="client mode: a JSON list of create fields, one object a lobby")
    args = parser.parse_args()
    log = Log(args.log)
    if args.mode in ("lobby", "client"):
        if websockets is None:
            sys.exit("%s mode needs the websockets module (Debian package python3-websockets)" % args.mode)
        (run_lobby if args.mode == "lobby" else run_client)(args, log)
    else:
        run_raw(args, log)


if __name__ == "__main__":
    main()
