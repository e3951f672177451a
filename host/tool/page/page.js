// Placeholder until the page's own files land: shows the session the server answers.
const token = new URLSearchParams(location.hash.slice(1)).get("token");
const status = document.getElementById("status");
fetch("/api/session", { headers: { "X-Plughost-Token": token } })
    .then((answer) => answer.json())
    .then((session) => { status.textContent = `serving ${session.folder}`; })
    .catch((error) => { status.textContent = String(error); });
