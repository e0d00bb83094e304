// The page kept for offline use (vemokit web --offline): on its first visit
// this worker stores every file of the page, and from then on serves them
// from the store, so the show plays with no server. vemokit web writes the
// page's version and its files below; a page made again is a new worker,
// which stores the new files and drops the old store.
'use strict';
const kVersion = /* vemo-offline-version */ '';
const kFiles = /* vemo-offline-files */ [];
const kStore = 'vemo-page-' + kVersion;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(kStore).then((store) => store.addAll(kFiles.map((f) => new Request(f, { cache: 'reload' }))))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k.startsWith('vemo-page-') && k !== kStore).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== location.origin) return;
  // The page's own settings (?speed=, ?clock=) do not make another page.
  event.respondWith(caches.open(kStore)
    .then((store) => store.match(request, { ignoreSearch: true }))
    .then((stored) => stored || fetch(request)));
});
