// The Settings window: audio access, the transcription engine and speech
// models, the optional speaker-analysis model. Rows are rebuilt whole on each
// change; every outside text (titles, details, reasons, refusals) reaches the
// document through textContent only.
import { decimalByteSizeLabel, mergePermissions, pillLabel, pillTone } from './view-model.mjs';

const SHELL = globalThis.__SHELL__;
const invoke = SHELL && SHELL.core && typeof SHELL.core.invoke === 'function' ? SHELL.core.invoke : null;

const OUTSIDE_APP = 'Open Settings from the Murlo desktop app.';
const BUILT_IN_MARK = 'does not use downloadable speech models';
const SPEAKER_FALLBACK_TOTAL = 107012128;

let permissions = null;
let models = null;
let modelLoadError = '';
let modelBuiltIn = false;
let transcriptionEngine = null;
let transcriptionEngineError = '';
let speakerModel = null;
const timers = { models: null, engine: null, speaker: null };

const $ = (id) => document.getElementById(id);

function rejectionText(error, fallback) {
  if (typeof error === 'string' && error) return error;
  if (error && typeof error.message === 'string' && error.message) return error.message;
  return fallback;
}

// --- Small builders (no markup strings) ---------------------------------------

function el(tag, { className, text, attrs } = {}, children = []) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
  for (const child of children) if (child) node.append(child);
  return node;
}

function pill(value, label = pillLabel(value)) {
  return el('span', { className: `pill ${pillTone(value)}`, text: label });
}

function actionButton(label, action, { primary = false, disabled = false, data = {} } = {}) {
  const node = el('button', { className: primary ? 'primary' : 'quiet', text: label, attrs: { type: 'button', 'data-action': action } });
  for (const [name, value] of Object.entries(data)) node.dataset[name] = String(value);
  node.disabled = disabled;
  return node;
}

function row(title, detail, trailing = [], extra = []) {
  return el('div', { className: 'row' }, [
    el('div', { className: 'row-text' }, [el('strong', { text: title }), el('p', { text: detail }), ...extra]),
    trailing.length ? el('div', { className: 'row-trailing' }, trailing) : null,
  ]);
}

function progressBar(value, total) {
  const max = Math.max(1, Number(total) || 0);
  return el('progress', { attrs: { max, value: Math.min(max, Math.max(0, Number(value) || 0)) } });
}

function setLine(node, text, attention = false) {
  node.textContent = text || '';
  node.classList.toggle('attention', Boolean(attention && text));
  if (node.id === 'permission-status') node.hidden = !text;
}

// --- Recording access -----------------------------------------------------------

function renderPermissions() {
  const rows = $('permission-rows');
  if (!permissions) {
    rows.replaceChildren(row('Checking access', 'Murlo is checking the permissions this Mac reports.', [pill('', 'Checking')]));
    return;
  }
  const mic = permissions.microphone;
  const sys = permissions.systemAudio;
  rows.replaceChildren(
    row('Microphone', 'Murlo uses this to capture your voice.',
      [mic === 'not-determined' ? actionButton('Allow microphone', 'microphone', { primary: true }) : pill(mic)]),
    row('System audio', 'Murlo checks access to audio from your meeting app. This check does not save audio.',
      [sys === 'unmeasured' ? actionButton('Allow system audio', 'system-audio', { primary: true }) : pill(sys)]),
  );
}

// The first load reads what the probe and the last measurement say. Check
// again also measures system audio again: nothing on this platform prompts,
// and an output device that was missing may be there now.
async function checkPermissions({ measure = false } = {}) {
  const status = $('permission-status');
  setLine(status, 'Checking audio access…');
  try {
    const report = await invoke('first_run_permissions');
    permissions = mergePermissions(permissions, report);
    if (measure && !permissions.probeUnavailable) {
      permissions = mergePermissions(permissions, await invoke('first_run_request_system_audio'));
    }
    setLine(status, permissions.probeUnavailable ? 'Murlo could not check audio access. Reopen the app and try again.' : '');
  } catch (_) {
    setLine(status, 'Murlo could not check audio access.');
  }
  renderPermissions();
}

async function requestAccess(which) {
  const status = $('permission-status');
  setLine(status, which === 'microphone' ? 'Waiting for macOS…' : 'Checking system audio…');
  try {
    const report = await invoke(which === 'microphone' ? 'first_run_request_microphone' : 'first_run_request_system_audio');
    permissions = mergePermissions(permissions, report);
    setLine(status, '');
  } catch (_) {
    setLine(status, 'Murlo could not update this permission.');
  }
  renderPermissions();
}

// --- Engine row -------------------------------------------------------------------

function engineBusy() {
  return Boolean(transcriptionEngine && (transcriptionEngine.operationActive || !transcriptionEngine.canChange));
}

function renderEngine() {
  const host = $('engine-row');
  if (!transcriptionEngine) {
    host.replaceChildren(row('Checking speech engine',
      transcriptionEngineError || 'Murlo is checking what can transcribe on this Mac.', [pill('', 'Checking')]));
    return;
  }
  const apple = transcriptionEngine.apple || {};
  const busy = engineBusy();
  let trailing;
  if (!busy && apple.state === 'ready' && transcriptionEngine.selected !== 'apple-native') {
    trailing = actionButton('Use Apple speech', 'use-voxlet');
  } else if (!busy && (apple.state === 'assets-required' || apple.state === 'failed')) {
    trailing = actionButton('Download Apple speech', 'prepare-voxlet', { primary: true });
  } else if (transcriptionEngine.selected === 'apple-native') {
    trailing = pill('Selected', 'Selected');
  } else if (apple.state === 'ready') {
    trailing = pill('Ready', 'Ready');
  } else {
    trailing = pill(apple.state);
  }
  let detail;
  if (transcriptionEngineError) detail = transcriptionEngineError;
  else if (apple.state === 'assets-required') detail = `${apple.reason || 'Apple speech needs preparation.'} Apple manages this download in macOS.`;
  else if (apple.state === 'installing') detail = apple.reason || 'Preparing Apple speech on this Mac…';
  else if (apple.state === 'failed' || apple.state === 'unavailable') detail = apple.reason || 'Apple speech is unavailable on this Mac.';
  else if (apple.state === 'ready') detail = 'Ready to transcribe with Apple’s on-device speech engine. No Murlo speech-model download is needed.';
  else detail = 'The downloaded local speech model is selected.';
  host.replaceChildren(row('Apple speech', detail, [trailing]));
}

function schedule(which, refresh, delay) {
  clearTimeout(timers[which]);
  timers[which] = delay === null ? null : setTimeout(refresh, delay);
}

async function refreshEngine() {
  const wasActive = Boolean(transcriptionEngine && transcriptionEngine.operationActive);
  try {
    transcriptionEngine = await invoke('get_transcription_engine_settings');
    transcriptionEngineError = '';
    if (wasActive && !transcriptionEngine.operationActive) refreshModels();
  } catch (_) {
    transcriptionEngine = null;
    transcriptionEngineError = 'Murlo could not check the speech engine.';
  }
  renderEngine();
  renderModels();
  let delay = null;
  if (transcriptionEngine && transcriptionEngine.operationActive) delay = 500;
  else if (!transcriptionEngine) delay = 2000;
  schedule('engine', refreshEngine, delay);
}

async function prepareVoxlet() {
  try {
    await invoke('install_voxlet_assets');
    await refreshEngine();
  } catch (error) {
    transcriptionEngineError = rejectionText(error, 'Murlo could not prepare Apple speech.');
    renderEngine();
  }
}

async function useVoxlet() {
  if (transcriptionEngine && !transcriptionEngine.canChange) return;
  try {
    await invoke('select_transcription_engine', { engine: 'apple-native' });
    await refreshEngine();
    await refreshModels();
  } catch (error) {
    transcriptionEngineError = rejectionText(error, 'Murlo could not change the speech engine.');
    renderEngine();
  }
}

// --- Model rows -------------------------------------------------------------------

function renderModels() {
  const host = $('model-rows');
  const message = $('model-message');
  if (!invoke) {
    host.replaceChildren();
    setLine(message, OUTSIDE_APP);
    return;
  }
  if (modelBuiltIn) {
    host.replaceChildren(row('Speech model', 'This build ships its speech model. There is nothing to choose here.'));
    setLine(message, '');
    return;
  }
  if (!models) {
    host.replaceChildren(modelLoadError
      ? row('Couldn\'t check speech model', `${modelLoadError} Retrying…`, [pill('unavailable', 'Unavailable')])
      : row('Checking speech model', 'Murlo is checking what is stored on this Mac.', [pill('', 'Checking')]));
    setLine(message, '');
    return;
  }
  const busy = Boolean(models.changeActive);
  const whisperInUse = !transcriptionEngine || transcriptionEngine.selected === 'whisper';
  const disabled = !models.canChange || busy || Boolean(transcriptionEngine && transcriptionEngine.operationActive)
    || Boolean(transcriptionEngine && !transcriptionEngine.canChange);
  const options = Array.isArray(models.options) ? models.options : [];
  host.replaceChildren(...options.map((option) => {
    const trailing = [];
    if (option.active && whisperInUse) trailing.push(pill('Selected', 'Selected'));
    else if (option.active) trailing.push(pill('Stored', 'Stored'));
    else if (option.stored) trailing.push(pill('On this Mac', 'On this Mac'));
    else trailing.push(pill('', decimalByteSizeLabel(option.downloadBytes)));
    if (!(option.active && whisperInUse)) {
      trailing.push(actionButton(option.stored ? 'Use this model' : 'Download and use', 'use-model',
        { primary: !option.stored, disabled, data: { modelId: option.id } }));
    }
    if (option.stored && !option.active) {
      trailing.push(actionButton('Remove download', 'remove-model', { disabled, data: { modelId: option.id, title: option.title } }));
    }
    const extra = [];
    if (busy && option.id === models.selectedModelId) {
      extra.push(progressBar(models.downloadedBytes, models.totalBytes));
      extra.push(el('p', {
        className: 'caption',
        text: models.state === 'verifying' ? 'Checking the downloaded files…'
          : `${decimalByteSizeLabel(models.downloadedBytes)} of ${decimalByteSizeLabel(models.totalBytes)}`,
      }));
    }
    return row(option.title, option.detail, trailing, extra);
  }));
  const inactiveStored = options.some((option) => option.stored && !option.active);
  const line = models.error || models.unavailableReason || (inactiveStored ? 'Inactive downloads can be removed to free space.' : '');
  setLine(message, line, Boolean(models.error));
}

async function refreshModels() {
  try {
    models = await invoke('transcript_model_settings');
    modelLoadError = '';
    modelBuiltIn = false;
  } catch (error) {
    models = null;
    if (rejectionText(error, '').includes(BUILT_IN_MARK)) modelBuiltIn = true;
    else modelLoadError = 'Murlo could not check the saved speech model.';
  }
  renderModels();
  let delay = null;
  if (modelBuiltIn) delay = null;
  else if (models && models.changeActive) delay = 500;
  else if (!models) delay = 2000;
  schedule('models', refreshModels, delay);
}

async function useModel(modelId) {
  setLine($('model-message'), 'Starting the model change…');
  try {
    await invoke('install_transcript_model', { modelId });
    await refreshModels();
    await refreshEngine();
  } catch (error) {
    setLine($('model-message'), rejectionText(error, 'Murlo could not change the speech model.'), true);
  }
}

async function removeModel(modelId, title) {
  if (!window.confirm(`Remove ${title} from this Mac? You can download it again later.`)) return;
  setLine($('model-message'), `Removing ${title}…`);
  try {
    models = await invoke('remove_transcript_model', { modelId });
    renderModels();
  } catch (error) {
    setLine($('model-message'), rejectionText(error, 'Murlo could not remove that speech model.'), true);
  }
}

// --- Speaker model ------------------------------------------------------------------

function renderSpeaker() {
  const host = $('speaker-row');
  const message = $('speaker-message');
  const title = 'Anonymous speaker analysis';
  const detail = 'Finds anonymous microphone speaker clusters. It never names people or changes your transcript.';
  if (!speakerModel) {
    host.replaceChildren(row('Checking speaker analysis', 'Murlo is checking the optional local model.', [pill('', 'Checking')]));
    if (!invoke) setLine(message, '');
    return;
  }
  const s = speakerModel;
  const trailing = [s.stored ? pill('Ready', 'Ready') : pill('', decimalByteSizeLabel(s.totalBytes))];
  if (!s.stored) {
    trailing.push(actionButton('Download model', 'install-speaker-model', { primary: true, disabled: !s.canChange || s.changeActive }));
  }
  const extra = s.changeActive
    ? [progressBar(s.downloadedBytes, s.totalBytes),
      el('p', { className: 'caption', text: `${decimalByteSizeLabel(s.downloadedBytes)} of ${decimalByteSizeLabel(s.totalBytes)}` })]
    : [];
  host.replaceChildren(row(title, detail, trailing, extra));
  let line = 'Download this model before analyzing speakers.';
  if (s.unavailableReason) line = s.unavailableReason;
  else if (s.changeActive) line = 'Downloading and checking the speaker-analysis model…';
  else if (s.stored) line = 'Ready when you choose Analyze speakers for a finished meeting.';
  else if (s.state === 'download-failed') line = 'Download failed. Check your connection and free space, then try again.';
  setLine(message, line, Boolean(s.unavailableReason) || s.state === 'download-failed');
}

function scheduleSpeaker() {
  let delay = null;
  if (speakerModel && speakerModel.changeActive) delay = 500;
  else if (!speakerModel) delay = 2000;
  schedule('speaker', refreshSpeaker, delay);
}

async function refreshSpeaker() {
  try {
    speakerModel = await invoke('nemotron_model_settings');
  } catch (error) {
    // Shown once and not asked again.
    speakerModel = {
      state: 'download-required', stored: false, changeActive: false, canChange: false,
      downloadedBytes: 0, totalBytes: SPEAKER_FALLBACK_TOTAL,
      unavailableReason: rejectionText(error, 'Murlo could not check speaker analysis.'),
    };
    renderSpeaker();
    return;
  }
  renderSpeaker();
  scheduleSpeaker();
}

async function installSpeaker() {
  try {
    speakerModel = await invoke('install_nemotron_model');
    renderSpeaker();
    scheduleSpeaker();
  } catch (error) {
    setLine($('speaker-message'), rejectionText(error, 'Murlo could not download the speaker-analysis model.'), true);
  }
}

// --- Start --------------------------------------------------------------------------

const ACTIONS = {
  refresh: () => checkPermissions({ measure: true }),
  microphone: () => requestAccess('microphone'),
  'system-audio': () => requestAccess('system-audio'),
  'use-model': (target) => useModel(target.dataset.modelId),
  'remove-model': (target) => removeModel(target.dataset.modelId, target.dataset.title),
  'prepare-voxlet': () => prepareVoxlet(),
  'use-voxlet': () => useVoxlet(),
  'install-speaker-model': () => installSpeaker(),
};

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!target || target.disabled || !invoke) return;
  const handler = ACTIONS[target.dataset.action];
  if (handler) handler(target);
});

function applyTheme() {
  if (typeof window.matchMedia !== 'function') return;
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  const set = () => { document.documentElement.dataset.theme = query.matches ? 'dark' : 'light'; };
  set();
  query.addEventListener('change', set);
}

applyTheme();
renderPermissions();
renderEngine();
renderSpeaker();
if (!invoke) {
  setLine($('permission-status'), OUTSIDE_APP);
  renderModels();
} else {
  renderModels();
  checkPermissions();
  refreshModels();
  refreshEngine();
  refreshSpeaker();
}
