// The keyboard: Escape, which closes the topmost thing open, and the window's
// shortcuts.
import { closeEvidenceSplit, dismissEvidencePopover, evidenceInspectorOpen, evidencePopoverOpen } from './evidence.mjs';
import { nextEscapeTarget, shortcutFor } from './view-model.mjs';

// page: the page context (main.js), with every view's flows bound.
export function installKeyboard(page) {
  const {
    state, hasBridge, render, reviewSheets, meetingActions, closeFirstRunSheet, closeStartSheet, openStart, stopRecording,
    pauseRecording, resumeRecording, toggleSidebar, openMeetings, openSettings, openFullTranscript, recordEnabled,
  } = page;

  function onEscape(event) {
    if (state.firstRunSheetShowing) {
      event.preventDefault();
      closeFirstRunSheet();
      return;
    }
    const target = nextEscapeTarget({ popoverOpen: evidencePopoverOpen(), modal: state.modal, inspectorOpen: evidenceInspectorOpen() });
    // Claim evidence: the popover goes before any sheet, the inspector after.
    if (target === 'popover') {
      event.preventDefault();
      dismissEvidencePopover();
    } else if (target === 'sheet') {
      event.preventDefault();
      if (reviewSheets.onEscape()) return;
      if (state.modal === 'start') closeStartSheet();
      else reviewSheets.closeModal();
    } else if (target === 'inspector') {
      event.preventDefault();
      closeEvidenceSplit();
    } else if (state.meetingManagementOpen) {
      event.preventDefault();
      state.meetingManagementOpen = false;
      render();
    }
  }

  const SHORTCUTS = {
    'dismiss-first-run': () => closeFirstRunSheet(),
    'open-start': () => openStart(false),
    'stop-recording': () => stopRecording(),
    'pause-recording': () => pauseRecording(),
    'resume-recording': () => resumeRecording(),
    swallow: () => {},
    'toggle-sidebar': () => toggleSidebar(),
    'find-meetings': () => {
      openMeetings();
      const field = document.getElementById('library-search');
      if (field) field.focus();
    },
    'open-settings': () => openSettings(),
    'open-transcript': () => openFullTranscript(),
  };

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      onEscape(event);
      return;
    }
    if (!hasBridge) return;
    // Backspace on a focused sidebar row: move the open meeting to Trash.
    if (event.key === 'Backspace' && meetingActions.onBackspace(event)) return;
    const shortcut = shortcutFor(event, {
      capture: state.snapshot ? state.snapshot.capture : null,
      recordEnabled: recordEnabled(),
      firstRunSheetShowing: state.firstRunSheetShowing,
    });
    if (!shortcut) return;
    event.preventDefault();
    SHORTCUTS[shortcut]();
  });
}
