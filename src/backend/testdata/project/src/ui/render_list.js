// Renders the list of documents into the page; each item gets a delete
// button that sends a request to the server and removes the row.
export function renderList(container, documents, onDelete) {
  container.replaceChildren();
  for (const doc of documents) {
    const row = document.createElement('li');
    row.textContent = doc.title;
    const button = document.createElement('button');
    button.textContent = 'Delete';
    button.addEventListener('click', () => onDelete(doc.id).then(() => row.remove()));
    row.append(button);
    container.append(row);
  }
}
