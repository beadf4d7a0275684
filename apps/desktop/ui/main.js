// The main window: shows where start-up stands, polling the application
// snapshot while start-up is not ready.
const POLL_MS = 900;

const message = document.getElementById('startup-message');
const failure = document.getElementById('shell-error');

function render(snapshot) {
  message.textContent = snapshot.startup_message;
  message.dataset.startup = snapshot.startup;
  failure.hidden = true;
}

function showFailure(error) {
  failure.textContent = typeof error === 'string' ? error : (error && error.message) || 'Murlo could not read its state.';
  failure.hidden = false;
}

async function refresh() {
  try {
    const snapshot = await globalThis.__SHELL__.core.invoke('app_snapshot');
    render(snapshot);
    if (snapshot.startup !== 'ready') setTimeout(refresh, POLL_MS);
  } catch (error) {
    showFailure(error);
  }
}

refresh();
