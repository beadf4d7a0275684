// The Settings window: shows the transcription engine settings.
const engineState = document.getElementById('engine-state');

function describe(settings) {
  const selected = settings.selected === null ? 'No engine selected.' : `Selected: ${settings.selected}.`;
  return `${selected} Whisper: ${settings.whisper.state}. Apple speech: ${settings.apple.state}.`;
}

globalThis.__SHELL__.core.invoke('get_transcription_engine_settings')
  .then((settings) => { engineState.textContent = describe(settings); })
  .catch((error) => {
    engineState.textContent = typeof error === 'string' ? error : (error && error.message) || 'Engine settings are unavailable.';
  });
