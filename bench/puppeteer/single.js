// The puppeteer-core side of peer_bench's first-answer comparison: one page
// from nothing, as a user's script would do it. Launches /usr/bin/chromium
// as capture.js does, opens a new page at W x H, loads URL up to its load
// event, writes a full-page PNG screenshot to OUT and closes the browser.
// Exits with 0 when the page loaded and the file was written, else 1.
// Usage: node single.js --width W --height H URL OUT
'use strict';

const path = require('path');
const {launchBrowser} = require(path.join(__dirname, 'capture.js'));

const kPageTimeoutMs = 30000;

function parseArguments(argv) {
  const options = {width: 800, height: 600, positional: []};
  for (let i = 0; i < argv.length; ++i) {
    if ((argv[i] === '--width' || argv[i] === '--height') && i + 1 < argv.length) {
      options[argv[i].slice(2)] = Number(argv[++i]);
    } else {
      options.positional.push(argv[i]);
    }
  }
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  if (options.positional.length !== 2) {
    throw new Error('usage: node single.js [--width W] [--height H] URL OUT');
  }
  const [url, out] = options.positional;
  const browser = await launchBrowser(options.width, options.height);
  try {
    const page = await browser.newPage();
    const response = await page.goto(url, {waitUntil: 'load', timeout: kPageTimeoutMs});
    if (!response || !response.ok()) {
      throw new Error(url + ': ' + (response ? 'HTTP status ' + response.status() : 'no response'));
    }
    await page.screenshot({type: 'png', fullPage: true, path: out});
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
