// The puppeteer-core side of platform_bench and peer_bench: full-page PNG
// captures of the given pages with /usr/bin/chromium, N tabs in flight,
// then (with --long) a few timed full-page captures of one long page.
// Browser start-up and tab creation are outside the timings. Prints one
// JSON line:
//   {"docsSeconds", "docsFailures", "pageMs": [...], "longMs": [...],
//    "longMedianMs"}
// where pageMs holds each page's load and capture time in the order the
// pages finished (longMedianMs is -1 when a round failed or without --long).
// Usage: node capture.js [--in-flight N] [--width W] [--height H]
//                        [--rounds R] [--long URL] URL...
// puppeteer-core is found through NODE_PATH (bench/platform and bench/peers
// set it). single.js launches its browser with launchBrowser from here, so
// that both start Chromium the same way.
'use strict';

const puppeteer = require('puppeteer-core');

const kPageTimeoutMs = 30000;

function parseArguments(argv) {
  const options = {inFlight: 4, width: 1024, height: 768, rounds: 5, long: null, urls: []};
  const numbers = {'--in-flight': 'inFlight', '--width': 'width', '--height': 'height', '--rounds': 'rounds'};
  for (let i = 0; i < argv.length; ++i) {
    if (numbers[argv[i]] && i + 1 < argv.length) {
      options[numbers[argv[i]]] = Number(argv[++i]);
    } else if (argv[i] === '--long' && i + 1 < argv.length) {
      options.long = argv[++i];
    } else {
      options.urls.push(argv[i]);
    }
  }
  return options;
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : -1;
}

// Rejects when `promise` has not settled within kPageTimeoutMs, so that a
// capture that never answers counts as a failure instead of a hang.
function withTimeout(promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out')), kPageTimeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Headless Chromium does not always produce a frame for a tab that is not in
// front, and a capture of it then never answers; so each capture brings its
// tab to the front first, one capture at a time (as the C++ side does).
let captureQueue = Promise.resolve();
function frontCapture(page) {
  const run = captureQueue.then(async () => {
    await page.bringToFront();
    return page.screenshot({type: 'png', fullPage: true});
  });
  captureQueue = run.catch(() => {});
  return withTimeout(run);
}

// Loads `url` up to its load event and captures it whole; true when a PNG
// came back.
async function capture(page, url) {
  try {
    const response = await page.goto(url, {waitUntil: 'load', timeout: kPageTimeoutMs});
    if (!response || !response.ok()) {
      return false;
    }
    const png = await frontCapture(page);
    return png.length > 0;
  } catch (error) {
    return false;
  }
}

// Each tab takes the next page until none is left.
async function runDocs(pages, urls) {
  let next = 0;
  let failures = 0;
  const times = [];
  const start = process.hrtime.bigint();
  await Promise.all(pages.map(async (page) => {
    while (next < urls.length) {
      const url = urls[next++];
      const begin = process.hrtime.bigint();
      failures += (await capture(page, url)) ? 0 : 1;
      times.push(Number(process.hrtime.bigint() - begin) / 1e6);
    }
  }));
  return {seconds: Number(process.hrtime.bigint() - start) / 1e9, failures, times};
}

// The long page is loaded once; only the captures are timed.
async function runLong(page, url, rounds) {
  await page.goto(url, {waitUntil: 'load', timeout: kPageTimeoutMs});
  await page.bringToFront();
  const times = [];
  for (let round = 0; round < rounds; ++round) {
    const begin = process.hrtime.bigint();
    const png = await withTimeout(page.screenshot({type: 'png', fullPage: true}));
    times.push(Number(process.hrtime.bigint() - begin) / 1e6);
    if (!png.length) {
      return {times, median: -1};
    }
  }
  return {times, median: median(times)};
}

// Starts /usr/bin/chromium headless with new pages at `width` x `height`.
function launchBrowser(width, height) {
  const args = ['--headless=new', '--disable-gpu'];
  // Chromium refuses to start as root inside its sandbox.
  if (process.getuid && process.getuid() === 0) {
    args.push('--no-sandbox');
  }
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    defaultViewport: {width, height},
  });
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const browser = await launchBrowser(options.width, options.height);
  try {
    const pages = [];
    for (let i = 0; i < options.inFlight; ++i) {
      pages.push(await browser.newPage());
    }
    const docs = await runDocs(pages, options.urls);
    const long = options.long ? await runLong(pages[0], options.long, options.rounds).catch(() => ({times: [], median: -1}))
                              : {times: [], median: -1};
    process.stdout.write(JSON.stringify({
      docsSeconds: docs.seconds,
      docsFailures: docs.failures,
      pageMs: docs.times,
      longMs: long.times,
      longMedianMs: long.median,
    }) + '\n');
  } finally {
    await browser.close();
  }
}

module.exports = {launchBrowser};

if (require.main === module) {
  main().catch((error) => {
    process.stderr.write(String(error && error.stack || error) + '\n');
    process.exit(1);
  });
}
