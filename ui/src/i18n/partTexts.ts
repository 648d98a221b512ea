// The texts of the notice that stands in for a part of the page whose chunk
// could not be loaded (layout/PartBoundary). They are the page's own and
// not part of the generated catalogues; they join the catalogues as the
// group "partError".
export const PART_ERROR_TEXTS = {
  en: {
    message: "This part of Talvio could not be loaded.",
    reload: "Load Talvio again",
  },
  de: {
    message: "Dieser Teil von Talvio ließ sich nicht laden.",
    reload: "Talvio neu laden",
  },
  es: {
    message: "No se pudo cargar esta parte de Talvio.",
    reload: "Volver a cargar Talvio",
  },
} as const;
