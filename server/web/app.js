// Shows what the role reports about itself: its type and its machine. The JSON form of
// "/status" is chosen by the request's Content-Type.
'use strict';

const roleNames = { 1: 'master', 2: 'repeater', 3: 'agent' };

function show(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

async function loadStatus() {
  try {
    const answer = await fetch('/status', { headers: { 'Content-Type': 'application/json' }, cache: 'no-store' });
    if (!answer.ok) throw new Error('status ' + answer.status);
    const status = await answer.json();
    show('role', roleNames[status.type] || 'unknown role');
    show('role-type', String(status.type));
    show('machine-name', status.display_name || status.name || '');
    show('mothership', (status.mothership || []).join(', ') || 'none');
    show('document', JSON.stringify(status, null, 2));
  } catch (failure) {
    const element = document.getElementById('failure');
    if (element) {
      element.hidden = false;
      element.textContent = 'Unable to read the status: ' + failure.message;
    }
  }
}

loadStatus();
