// The desktop program's stand-in page, embedded until the front end is built with it, and
// kept in every test build under /__test__/. It shows the shell at work and records what the
// process-level tests check: the shell's marker is there before this first page script runs,
// an inline script listed in the page's hashes ran, and one added at run time is blocked.
const probe = {
  markerAtStart: window.__QUENVOR_SHELL__ === true,
  invokeAtStart: typeof window.__QUENVOR_IPC__?.invoke === 'function',
  hashedInlineRan: window.__quenvorHashedInlineRan === true,
  violations: [],
  events: [],
};
window.__quenvorProbe = probe;

document.addEventListener('securitypolicyviolation', (event) => {
  probe.violations.push(event.violatedDirective);
});
const injected = document.createElement('script');
injected.textContent = 'window.__quenvorInjectedRan = true;';
document.head.appendChild(injected);
probe.injectedRan = window.__quenvorInjectedRan === true;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const page = element('main', 'shell-page');
const icon = element('img');
icon.src = './shield.svg';
icon.alt = '';
const status = element('div', 'status', probe.markerAtStart ? 'Connecting to the desktop…' : 'Not inside Quenvor');
status.setAttribute('role', 'status');
const alert = element('p', 'alert');
alert.setAttribute('role', 'alert');
page.append(icon, element('h1', '', 'Quenvor'), element('p', '', 'Local-first protection'), status, alert);
document.getElementById('root').append(page);

if (probe.markerAtStart) {
  const ipc = window.__QUENVOR_IPC__;
  const handler = ipc.transformCallback((message) => {
    probe.events.push(message);
    if (message.event === 'service-error') alert.textContent = String(message.payload);
  });
  ipc
    .invoke('plugin:event|listen', { event: 'service-error', target: { kind: 'Any' }, handler })
    .then((id) => { probe.listenId = id; });
  ipc.invoke('service_status').then(
    () => { status.textContent = 'Local service connected'; },
    (error) => { status.textContent = String(error); },
  );
}
