// The puppeteer-core side of peer_bench's PDF comparison: page.pdf of the
// given pages with /usr/bin/chromium (launched as capture.js does), N tabs
// in flight, each PDF written to OUT/<index>.pdf (index: the page's place
// among the URLs). Paper A4, 10 mm margins (the hosts' default; puppeteer's
// own is none), no background. Browser start-up and tab creation are
// outside the timings. Prints one JSON line:
//   {"docsSeconds", "docsFailures", "pageMs": [...], "pdfBytes"}
// where pageMs holds each page's load and print time in the order the pages
// finished, and pdfBytes the size of the PDF files written. A page fails
// when it does not load with a 2xx answer, or when what page.pdf gives does
// not begin with "%PDF-".
// Usage: node pdf.js [--in-flight N] [--width W] [--height H] --out DIR URL...
// puppeteer-core is found through NODE_PATH (bench/peers sets it).
'use strict';

const fs = require('fs');
const path = require('path');
const {launchBrowser} = require(path.join(__dirname, 'capture.js'));

const kPageTimeoutMs = 60000;
const kPdfOptions = {
  format: 'A4',
  margin: {top: '10mm', right: '10mm', bottom: '10mm', left: '10mm'},
  printBackground: false,
  timeout: kPageTimeoutMs,
};

function parseArguments(argv) {
  const options = {inFlight: 4, width: 800, height: 600, out: null, urls: []};
  const numbers = {'--in-flight': 'inFlight', '--width': 'width', '--height': 'height'};
  for (let i = 0; i < argv.length; ++i) {
    if (numbers[argv[i]] && i + 1 < argv.length) {
      options[numbers[argv[i]]] = Number(argv[++i]);
    } else if (argv[i] === '--out' && i + 1 < argv.length) {
      options.out = argv[++i];
    } else {
      options.urls.push(argv[i]);
    }
  }
  return options;
}

// Loads `url` up to its load event and prints it; the PDF's bytes, or null
// when the page or its PDF failed.
async function print(page, url) {
  try {
    const response = await page.goto(url, {waitUntil: 'load', timeout: kPageTimeoutMs});
    if (!response || !response.ok()) {
      return null;
    }
    const pdf = Buffer.from(await page.pdf(kPdfOptions));
    return pdf.subarray(0, 5).toString('latin1') === '%PDF-' ? pdf : null;
  } catch (error) {
    return null;
  }
}

// Each tab takes the next page until none is left; a PDF is written before
// its tab takes the next page, outside the page's own time.
async function runDocs(pages, urls, out) {
  let next = 0;
  let failures = 0;
  let bytes = 0;
  const times = [];
  const start = process.hrtime.bigint();
  await Promise.all(pages.map(async (page) => {
    while (next < urls.length) {
      const index = next++;
      const begin = process.hrtime.bigint();
      const pdf = await print(page, urls[index]);
      times.push(Number(process.hrtime.bigint() - begin) / 1e6);
      if (pdf) {
        await fs.promises.writeFile(path.join(out, index + '.pdf'), pdf);
        bytes += pdf.length;
      } else {
        ++failures;
      }
    }
  }));
  return {seconds: Number(process.hrtime.bigint() - start) / 1e9, failures, times, bytes};
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  if (!options.out) {
    throw new Error('usage: node pdf.js [--in-flight N] [--width W] [--height H] --out DIR URL...');
  }
  fs.mkdirSync(options.out, {recursive: true});
  const browser = await launchBrowser(options.width, options.height);
  try {
    const pages = [];
    for (let i = 0; i < options.inFlight; ++i) {
      pages.push(await browser.newPage());
    }
    const docs = await runDocs(pages, options.urls, options.out);
    process.stdout.write(JSON.stringify({
      docsSeconds: docs.seconds,
      docsFailures: docs.failures,
      pageMs: docs.times,
      pdfBytes: docs.bytes,
    }) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
