"""A TCP port on 127.0.0.1 whose accept queue is full, so that a connection attempt to it never
completes: announces {"event": "listening", "port": N} and holds the port until standard input
closes."""
import json
import socket
import sys

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
port = listener.getsockname()[1]
# Never accepted: with it the queue of a backlog of 0 is full and later attempts get no answer.
filler = socket.create_connection(("127.0.0.1", port))
sys.stdout.write(json.dumps({"event": "listening", "port": port}) + "\n")
sys.stdout.flush()
sys.stdin.read()
