// The terrain page in a real browser: Debian's Chromium, driven by
// puppeteer-core, with SwiftShader's WebGL, opens doc/web/terrain.html over
// 127.0.0.1 from a small server of its own that answers HTTP range
// requests, as a static host serves a PMTiles file; once the map is idle,
// MapLibre's queryTerrainElevation at each point given. Prints one JSON
// line: {"errors": [...], "heights": [...]}.
//
// node terrain_page.mjs NPM_DIR PAGE_DIR FILE.pmtiles POINTS.json [SHOT.png]
// (POINTS: [[longitude, latitude], ...]; SHOT: a screenshot of the page)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';

const [npmDir, pageDir, file, pointsFile, shot] = process.argv.slice(2).map((a) => path.resolve(a));
const require = createRequire(path.join(npmDir, 'node_modules', 'x.js'));
const puppeteer = require('puppeteer-core');
const points = JSON.parse(fs.readFileSync(pointsFile, 'utf8'));

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css' };
function serve(request, response) {
  const url = new URL(request.url, 'http://127.0.0.1');
  let where = null;
  if (url.pathname === '/favicon.ico') { // none, and no error for it
    response.writeHead(204);
    response.end();
    return;
  }
  if (url.pathname === '/tiles.pmtiles') where = file;
  else if (url.pathname.startsWith('/lib/')) where = path.join(npmDir, 'node_modules', url.pathname.slice(5));
  else where = path.join(pageDir, url.pathname.slice(1));
  if (!where || !fs.existsSync(where) || !fs.statSync(where).isFile()) {
    response.writeHead(404);
    response.end();
    return;
  }
  const size = fs.statSync(where).size;
  const type = types[path.extname(where)] || 'application/octet-stream';
  const range = /^bytes=(\d+)-(\d*)$/.exec(request.headers.range || '');
  if (range) {
    const start = Number(range[1]), end = Math.min(range[2] ? Number(range[2]) : size - 1, size - 1);
    response.writeHead(206, { 'Content-Type': type, 'Content-Length': end - start + 1,
                              'Content-Range': `bytes ${start}-${end}/${size}`, 'Accept-Ranges': 'bytes' });
    fs.createReadStream(where, { start, end }).pipe(response);
    return;
  }
  response.writeHead(200, { 'Content-Type': type, 'Content-Length': size, 'Accept-Ranges': 'bytes' });
  fs.createReadStream(where).pipe(response);
}

const server = http.createServer(serve);
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const port = server.address().port;
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist',
         '--window-size=800,600'],
});
const errors = [];
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 800, height: 600 });
  page.on('pageerror', (e) => errors.push('page: ' + e.message));
  page.on('console', (m) => m.type() === 'error' && errors.push('console: ' + m.text()));
  await page.goto(`http://127.0.0.1:${port}/terrain.html?file=/tiles.pmtiles&lib=/lib&exaggeration=1`);
  await page.waitForFunction(() => window.terrainMap || (window.mapErrors && window.mapErrors.length > 0),
                             { timeout: 30000 }).catch((e) => errors.push(String(e)));
  const result = await page.evaluate(async (points) => {
    const map = window.terrainMap;
    if (!map) return { errors: window.mapErrors, heights: [] };
    await new Promise((done) => (map.loaded() && map.areTilesLoaded() ? done() : map.once('idle', done)));
    // The points' tiles at the map's zoom loaded: the camera over each in turn.
    const start = { center: map.getCenter(), zoom: map.getZoom(), pitch: map.getPitch(), bearing: map.getBearing() };
    const heights = [];
    for (const p of points) {
      map.jumpTo({ center: p, zoom: map.getZoom() });
      await new Promise((done) => (map.areTilesLoaded() && map.loaded() ? done() : map.once('idle', done)));
      heights.push(map.queryTerrainElevation(p));
    }
    map.jumpTo(start); // as the page opened, for the screenshot
    await new Promise((done) => (map.areTilesLoaded() && map.loaded() ? done() : map.once('idle', done)));
    return { errors: window.mapErrors, heights };
  }, points);
  errors.push(...result.errors);
  if (shot)
    await page.screenshot({ path: shot });
  console.log(JSON.stringify({ errors, heights: result.heights }));
} finally {
  await browser.close();
  server.close();
}
