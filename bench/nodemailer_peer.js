// Nodemailer as a peer of the benchmark: it composes its own message and sends it to the sink, and prints what it
// measured as "sample <name> <milliseconds>" and "value <name> <number>" lines, as the driver does.
//
//   node nodemailer_peer.js single <port> <count> <body file> [<attachment>]
//       <count> messages, one after the other, on one kept connection; a sample for each
//   node nodemailer_peer.js pool <port> <count> <connections>
//       <count> short messages at once through a pool of <connections>; one sample, until the last was accepted
//
// Started by bench/run.py with NODE_PATH at the copy of Nodemailer that it installed under build/.
"use strict";

const fs = require("fs");
const nodemailer = require("nodemailer");

function sample(name, milliseconds) {
  console.log(`sample ${name} ${milliseconds.toFixed(3)}`);
}

function now() {
  return Number(process.hrtime.bigint()) / 1e6;
}

function transport(port, connections) {
  return nodemailer.createTransport({
    host: "127.0.0.1",
    port,
    secure: false,
    ignoreTLS: true,
    pool: true,
    maxConnections: connections,
    maxMessages: Infinity,
    socketTimeout: 60000,
  });
}

const message = (fields) => ({
  from: "ann@example.com",
  to: "Bob <bob@example.net>",
  subject: "Benchmark",
  ...fields,
});

async function single(port, count, bodyFile, attachment) {
  const body = fs.readFileSync(bodyFile, "utf8");
  const mailer = transport(port, 1);
  const before = process.memoryUsage().rss;
  for (let i = 0; i < count; i++) {
    const start = now();
    const fields = attachment
      ? { text: "The file is attached.", attachments: [{ path: attachment }] }
      : { text: body };
    await mailer.sendMail(message(fields));
    sample("node", now() - start);
  }
  // maxRSS is in KiB.
  console.log(`value peak_growth ${process.resourceUsage().maxRSS * 1024 - before}`);
  mailer.close();
}

async function pool(port, count, connections) {
  const mailer = transport(port, connections);
  const start = now();
  const sent = [];
  for (let i = 0; i < count; i++) sent.push(mailer.sendMail(message({ text: "Hello" })));
  await Promise.all(sent);
  sample("node_pool", now() - start);
  mailer.close();
}

const [mode, port, count, ...rest] = process.argv.slice(2);
const run = mode === "single" ? single(Number(port), Number(count), rest[0], rest[1])
  : pool(Number(port), Number(count), Number(rest[0]));
run.catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(3);
});
