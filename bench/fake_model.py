#!/usr/bin/env python3
"""A chat-completions endpoint on 127.0.0.1 that answers every request with
one fixed query tree over examples/translate-orders.json's entity. Prints
its port, then serves until killed. bench/run.sh uses it to show that the
release program still loads its HTTP library and completes a translate."""
import http.server
import json

TREE = {"version": "1.0", "entity": "orders",
        "filter": {"type": "comparison", "field": "status", "operator": "equals",
                   "value": {"kind": "enum", "v": "paid"}}}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        out = json.dumps({"id": "bench", "object": "chat.completion", "model": body.get("model"),
                          "choices": [{"index": 0, "finish_reason": "stop",
                                       "message": {"role": "assistant", "content": json.dumps(TREE)}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
