// Sends the daemon, over its socket, GetProfile requests framed by hand on Node's own HTTP/2 client
// (no gRPC library in between), so a request may declare any "grpc-encoding" and carry any flag byte
// in front of its message. Prints one JSON line a request: the status code and message, and the
// value of "grpc-accept-encoding" the answer carries.
//
//   node raw_frames.mjs <socket> <name>:<grpc-encoding or "-" for none>:<flag byte> ...
//
// With VANTREL_TEST_TLS_ADDRESS ("host:port") set, it reaches the daemon's TCP listener instead, with
// the client certificate of the folder VANTREL_TEST_MTLS_DIR names.
//
// Each request's message is a GetProfileRequest for an id nothing has ("none").
import * as http2 from 'node:http2';
import * as net from 'node:net';
import * as tls from 'node:tls';
import * as fs from 'node:fs';

const [socket, ...cases] = process.argv.slice(2);

const message = Buffer.from([0x0a, 0x04, ...Buffer.from('none')]);

function frame(flag) {
  const header = Buffer.alloc(5);
  header[0] = flag;
  header.writeUInt32BE(message.length, 1);
  return Buffer.concat([header, message]);
}

function call(session, encoding, flag) {
  return new Promise((resolve) => {
    const headers = {
      ':method': 'POST',
      ':path': '/vantrel_daemon_protobuf.ProfileService/GetProfile',
      'content-type': 'application/grpc',
      te: 'trailers',
    };
    if (encoding !== '-') headers['grpc-encoding'] = encoding;
    const stream = session.request(headers);
    const answer = { code: null, message: '', accept_encoding: null };
    const take = (h) => {
      if (h['grpc-status'] !== undefined) answer.code = Number(h['grpc-status']);
      if (h['grpc-message'] !== undefined) answer.message = decodeURIComponent(h['grpc-message']);
      if (h['grpc-accept-encoding'] !== undefined) answer.accept_encoding = h['grpc-accept-encoding'];
    };
    stream.on('response', take);
    stream.on('trailers', take);
    stream.on('data', () => {});
    stream.on('error', (e) => {
      answer.message = 'stream error: ' + e.message;
    });
    stream.on('close', () => resolve(answer));
    stream.end(frame(flag));
  });
}

function connect() {
  const address = process.env.VANTREL_TEST_TLS_ADDRESS;
  if (!address) return http2.connect('http://localhost', { createConnection: () => net.connect(socket) });
  const dir = process.env.VANTREL_TEST_MTLS_DIR;
  const colon = address.lastIndexOf(':');
  return http2.connect('https://localhost', {
    createConnection: () =>
      tls.connect({
        host: address.slice(0, colon),
        port: Number(address.slice(colon + 1)),
        servername: 'localhost',
        ca: fs.readFileSync(dir + '/ca.crt'),
        cert: fs.readFileSync(dir + '/client.crt'),
        key: fs.readFileSync(dir + '/client.key'),
        ALPNProtocols: ['h2'],
      }),
  });
}

const session = connect();
for (const c of cases) {
  const [name, encoding, flag] = c.split(':');
  const answer = await call(session, encoding, Number(flag));
  console.log(JSON.stringify({ name, ...answer }));
}
session.close();
