const root = document.getElementById("root");
if (root) root.textContent = "fixture page for the asset-table tests";
