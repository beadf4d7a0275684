// The start-up surfaces: the cards shown before the workspace, model setup,
// the first-run sheet, the empty pane, and the audio access they ask for and
// measure again.
import {
  COPY, autoProbeConditionHolds, escapeHtml, mergePermissions, modelSetupLead, modelSetupOptionsPresentation,
  modelSetupProgress, permissionAction, permissionSummary, transcriptionEnginePresentation,
} from './view-model.mjs';

// page: the page context (main.js).
export function createStartupSurfaces(page) {
  const { state, invoke, hasBridge, render, button, snapshotCommand, runBusy, reportError } = page;
  const attr = escapeHtml;

  // --- Audio access ---

  let permissionTask = null;
  let autoProbeRan = false;
  let autoProbeTask = null;

  function refreshPermissions() {
    if (!permissionTask) {
      permissionTask = invoke('first_run_permissions')
        .then((report) => { state.permissions = mergePermissions(state.permissions, report); })
        .finally(() => { permissionTask = null; });
    }
    return permissionTask;
  }

  function requestPermission(which) {
    const command = which === 'microphone' ? 'first_run_request_microphone' : 'first_run_request_system_audio';
    return runBusy('permission', async () => {
      const report = await invoke(command);
      state.permissions = mergePermissions(state.permissions, report);
    });
  }

  // Nothing on this platform prompts, and an output device that is missing
  // now may be there a minute later: the way to Settings from a permission
  // surface first measures both sources again through the probe, so that this
  // window and Settings (which reads the same answer) show what it says now.
  function recheckAudioAccess() {
    return runBusy('permission', async () => {
      await refreshPermissions();
      if (!state.permissions || !state.permissions.probeUnavailable) {
        const report = await invoke('first_run_request_system_audio');
        state.permissions = mergePermissions(state.permissions, report);
      }
      await openSettings();
    });
  }

  // A permission action's way to Settings measures again first.
  function recheckData(action) {
    return action.action === 'open-settings' ? { recheck: 'audio-access' } : {};
  }

  function permissionButton(action, label, options = {}) {
    return button(label, action.action, { ...options, data: recheckData(action) });
  }

  function autoProbeCondition() {
    return autoProbeConditionHolds({ hasBridge, snapshot: state.snapshot, permissions: state.permissions });
  }

  // At most one probe per page life; a call while one runs waits for it.
  async function maybeAutoProbeSystemAudio() {
    if (autoProbeTask) return autoProbeTask;
    if (autoProbeRan) return undefined;
    if (!autoProbeCondition()) return undefined;
    autoProbeRan = true;
    autoProbeTask = requestPermission('system-audio').finally(() => { autoProbeTask = null; });
    return autoProbeTask;
  }

  // --- Actions of the start-up surfaces ---

  function retryStartup() {
    return runBusy('retry', async () => {
      await snapshotCommand('retry_startup');
      render();
      await refreshPermissions();
    });
  }

  async function modelAction(operation) {
    try {
      await operation();
    } catch (error) {
      reportError(error);
    }
  }

  function installModel(modelId) {
    return modelAction(async () => {
      await snapshotCommand('install_transcript_model', { modelId });
      render();
    });
  }

  function prepareVoxlet() {
    return modelAction(async () => {
      await invoke('install_voxlet_assets');
      await page.refreshSnapshot();
    });
  }

  function useVoxlet() {
    return modelAction(async () => {
      await invoke('select_transcription_engine', { engine: 'apple-native' });
      await page.refreshSnapshot();
    });
  }

  function closeFirstRunSheet() {
    if (state.library) {
      state.library = { ...state.library, firstRunSheetSeen: true };
      render();
    }
    // A failed marker write only means the sheet may show again on a later start.
    if (hasBridge) invoke('dismiss_first_run_sheet').catch(() => {});
  }

  async function openSettings() {
    try {
      await invoke('open_settings_window');
    } catch (error) {
      reportError(error);
    }
  }

  // --- Rendering ---

  function startupCard({ attention, title, lines, actions = '' }) {
    const startup = state.snapshot ? state.snapshot.startup : '';
    return `<section class="startup-card${attention ? ' attention' : ''}">
<div class="orb" aria-hidden="true"></div>
<h1>${escapeHtml(title)}</h1>
${lines.map((line, i) => `<p${i === 0 ? ` id="startup-message" data-startup="${attr(startup)}"` : ''}>${escapeHtml(line)}</p>`).join('')}
${actions}
</section>`;
  }

  function renderBrowserNotice() {
    return startupCard({ attention: true, title: COPY.browserNoticeTitle, lines: [COPY.browserNoticeText] });
  }

  function renderCheckingCard() {
    const message = (state.snapshot && state.snapshot.startup_message) || COPY.checkingDefault;
    return startupCard({ attention: false, title: COPY.checkingTitle, lines: [message + COPY.checkingSuffix] });
  }

  function renderAttentionCard() {
    const text = (state.snapshot && state.snapshot.error) || COPY.attentionDefault;
    const busy = state.busyAction === 'retry';
    return startupCard({
      attention: true,
      title: COPY.attentionTitle,
      lines: [text],
      actions: `<div class="setup-actions">${button(busy ? 'Checking…' : COPY.checkAgain, 'retry-startup', { tone: 'primary', disabled: busy })}</div>`,
    });
  }

  function renderModelSetup() {
    const snapshot = state.snapshot;
    const setup = snapshot.model_setup || {};
    const engine = transcriptionEnginePresentation(snapshot.transcriptionEngine);
    const appleState = snapshot.transcriptionEngine && snapshot.transcriptionEngine.apple
      ? snapshot.transcriptionEngine.apple.state : null;
    const lead = modelSetupLead(engine);
    const parts = [`<h1>${escapeHtml(COPY.setupTitle)}</h1>`];
    if (lead) parts.push(`<p class="lead">${escapeHtml(lead)}</p>`);
    const progress = modelSetupProgress(setup, engine);
    if (progress) {
      const bar = progress.indeterminate
        ? `<progress aria-label="${attr(progress.label)}"></progress>`
        : `<progress max="${attr(progress.max)}" value="${attr(progress.value)}"></progress>`;
      parts.push(`<div class="setup-status" role="status" aria-live="polite">
<h2>${escapeHtml(progress.title)}</h2>${bar}
<p class="setup-line">${escapeHtml(progress.line)}</p>
<p class="caption">${escapeHtml(progress.note)}</p>
</div>`);
    } else {
      if (setup.error) parts.push(`<p class="alert-line" role="alert">${escapeHtml(setup.error)}</p>`);
      const appleOffered = engine.state === 'apple-assets-required'
        || (engine.state === 'native-ready' && snapshot.startup === 'model-required');
      if (engine.state === 'native-ready' && snapshot.startup === 'model-required') {
        parts.push(`<div class="setup-option"><h2>Apple speech</h2><p>Ready to use on this Mac.</p>
${button('Continue with Apple speech', 'use-voxlet', { tone: 'primary' })}</div>`);
      }
      if (engine.state === 'apple-assets-required') {
        parts.push(`<div class="setup-option"><h2>Apple speech</h2><p>Use the speech service built into macOS. Apple manages its language files.</p>
${button('Download Apple speech', 'prepare-voxlet', { tone: 'primary' })}</div>`);
      }
      if (appleState === 'failed') parts.push(`<div class="setup-actions">${button('Try Apple speech again', 'prepare-voxlet')}</div>`);
      const options = modelSetupOptionsPresentation(setup.options);
      const recommended = options.find((option) => option.primary);
      if (recommended) {
        parts.push(`<div class="setup-option"><h2>${escapeHtml(recommended.title)}</h2>
<p>${escapeHtml(recommended.detail)}</p>${recommended.sizeNote ? `<p class="caption">${escapeHtml(recommended.sizeNote)}</p>` : ''}
${button('Download smaller model', 'install-model', { tone: appleOffered ? 'secondary' : 'primary', data: { 'model-id': recommended.id } })}</div>`);
      }
      if (options.length > 1) {
        parts.push(`<div class="setup-actions">${button('Choose another speech model in Settings', 'open-settings')}</div>`);
      }
    }
    parts.push('<p class="privacy caption">Meeting audio and transcripts stay on this Mac.</p>');
    return `<section class="model-setup">${parts.join('\n')}</section>`;
  }

  function renderNeedsAttentionPane(headline, detail, primary = null, secondary = null) {
    const actionButton = (action, first) => {
      if (!action) return '';
      const tone = first && !action.destructive ? 'primary' : 'secondary';
      return button(action.label, action.action, { tone, disabled: Boolean(action.disabled), data: action.data || {} });
    };
    const actions = primary || secondary
      ? `<div class="setup-actions">${actionButton(primary, true)}${actionButton(secondary, false)}</div>` : '';
    return `<section class="needs-attention">
<p class="attention-label">Needs attention</p>
<h1>${escapeHtml(headline)}</h1>
<p class="detail">${escapeHtml(detail)}</p>
${actions}
</section>`;
  }

  function renderEmptyPane() {
    const summary = permissionSummary(state.permissions);
    if (summary.state !== 'ready' && summary.state !== 'checking') {
      const action = permissionAction(state.permissions);
      const busy = state.busyAction === 'permission';
      return renderNeedsAttentionPane(summary.title, summary.detail,
        { action: action.action, label: busy ? 'Checking…' : action.label, disabled: busy, data: recheckData(action) });
    }
    const snapshot = state.snapshot || {};
    const queued = Number(snapshot.background_transcription_queued_count) || 0;
    let processing = '';
    if (snapshot.background_transcription_active === true || queued > 0) {
      processing = queued >= 2
        ? 'Murlo will accept the next recording after one finishes processing. Nothing has been discarded.'
        : 'You can start the next meeting when the recorder is ready.';
    }
    return `<section class="empty-pane"><p>Select a meeting, or press Record</p>${processing ? `<p class="caption">${escapeHtml(processing)}</p>` : ''}</section>`;
  }

  function renderFirstRunSheet() {
    return `<div class="modal-backdrop first-run-backdrop">
<section class="start-sheet first-run-sheet" role="dialog" aria-modal="true" aria-labelledby="first-run-title">
<h2 id="first-run-title">${escapeHtml(COPY.firstRunTitle)}</h2>
<p>${escapeHtml(COPY.firstRunText)}</p>
<div class="setup-actions">${button(COPY.firstRunContinue, 'dismiss-first-run', { tone: 'primary' })}</div>
</section>
</div>`;
  }

  return {
    refreshPermissions, requestPermission, recheckAudioAccess, permissionButton, autoProbeCondition,
    maybeAutoProbeSystemAudio, retryStartup, installModel, prepareVoxlet, useVoxlet, closeFirstRunSheet,
    openSettings, renderBrowserNotice, renderCheckingCard, renderAttentionCard, renderModelSetup,
    renderNeedsAttentionPane, renderEmptyPane, renderFirstRunSheet,
  };
}
